/*
 * Asks Sentinels one after another over new connections and takes the first well-formed address; a
 * failed connection, an unknown name or a malformed reply just moves on to the next one.
 */
#include "internal/platform/idempotency/redis/sentinel.h"

namespace kavel::platform::idempotency::redis {

core::Result<Address> Discover(const core::Context& ctx, const std::vector<Address>& sentinels,
                               const std::string& master, std::size_t& first,
                               Clock::time_point deadline) {
  const std::size_t n = sentinels.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    // With 3 s left and three Sentinels the first may take 1 s; if it fails at once, the second
    // may take 3 s / 2 = 1.5 s.
    const Clock::time_point until = now + (deadline - now) / static_cast<int>(n - i);
    const std::size_t at = (first + i) % n;
    const Address& sentinel = sentinels[at];
    auto c = Open(ctx, sentinel.host, sentinel.port, until);
    if (!c) continue;
    auto replies = Exchange(ctx, *c, until, {{"SENTINEL", "get-master-addr-by-name", master}});
    if (!replies) continue;
    const redisReply& r = *(*replies)[0];
    // A Sentinel that does not monitor the name answers nil, which is not an array.
    if (r.type != REDIS_REPLY_ARRAY || r.elements != 2 || !IsString(*r.element[0]) ||
        !IsString(*r.element[1])) {
      continue;
    }
    auto port = ParseDecimal<std::uint16_t>(Text(*r.element[1]));
    if (!port || *port == 0 || r.element[0]->len == 0) continue;
    first = at;
    return Address{std::string(Text(*r.element[0])), *port};
  }
  return Unavailable("no primary known");
}

}  // namespace kavel::platform::idempotency::redis
