#include "internal/platform/idempotency/redis/scripts.h"

#include <string_view>

namespace kavel::platform::idempotency::redis {
namespace {

// Milliseconds of the server's clock, the one every instance shares. Redis 5 and 6 need
// effects replication before a script may write after reading the time; 7 always does it.
constexpr std::string_view kNow = R"lua(
redis.replicate_commands()
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
)lua";

// KEYS: record, index, the tenant's index. ARGV: digest, owner, may create ("1"), lease ms,
// ttl ms, max records, not after (the caller's deadline in the server's clock), tenant, max
// per tenant. A finished record holds digest, status and body; a pending one digest, owner,
// lease (the instant its owner counts as lost), created and its tenant. A script that runs
// after its caller gave up claims nothing: that caller has already been refused.
constexpr std::string_view kBegin = R"lua(
if now > tonumber(ARGV[7]) then return {'late'} end
local r = redis.call('HMGET', KEYS[1], 'digest', 'owner', 'lease', 'status', 'body')
if r[1] then
  if r[1] ~= ARGV[1] then return {'conflict'} end
  if r[2] then
    if now > tonumber(r[3]) then return {'lost'} end
    return {'pending'}
  end
  return {'replay', tonumber(r[4]), r[5]}
end
local max = tonumber(ARGV[6])
if max > 0 then
  redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', '(' .. now)
  if redis.call('ZCARD', KEYS[2]) >= max then return {'full'} end
end
local share = ARGV[8] ~= '' and tonumber(ARGV[9]) or 0
if share > 0 then
  redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', '(' .. now)
  if redis.call('ZCARD', KEYS[3]) >= share then return {'full'} end
end
if ARGV[3] ~= '1' then return {'full'} end
local lease = now + tonumber(ARGV[4])
local keep = lease + tonumber(ARGV[5])
redis.call('HSET', KEYS[1], 'digest', ARGV[1], 'owner', ARGV[2], 'lease', lease, 'created', now)
if share > 0 then
  redis.call('HSET', KEYS[1], 'tenant', ARGV[8])
  redis.call('ZADD', KEYS[3], keep, KEYS[1])
  redis.call('PEXPIREAT', KEYS[3], keep)
end
redis.call('PEXPIREAT', KEYS[1], keep)
if max > 0 then redis.call('ZADD', KEYS[2], keep, KEYS[1]) end
return {'started'}
)lua";

// KEYS: record, index. ARGV: owner, status, body, ttl ms, from creation ("1"), max records,
// prefix of the tenants' indexes. Past its lease a record stays lost: a retry may already
// have been told so.
constexpr std::string_view kComplete = R"lua(
local r = redis.call('HMGET', KEYS[1], 'owner', 'lease', 'created', 'tenant')
if r[1] ~= ARGV[1] or now > tonumber(r[2]) then return 0 end
local expires = tonumber(ARGV[4]) + (ARGV[5] == '1' and tonumber(r[3]) or now)
local max = tonumber(ARGV[6])
local tenant = r[4] and (ARGV[7] .. r[4])
if expires < now then
  redis.call('DEL', KEYS[1])
  if max > 0 then redis.call('ZREM', KEYS[2], KEYS[1]) end
  if tenant then redis.call('ZREM', tenant, KEYS[1]) end
  return 1
end
redis.call('HDEL', KEYS[1], 'owner', 'lease')
redis.call('HSET', KEYS[1], 'status', ARGV[2], 'body', ARGV[3])
redis.call('PEXPIREAT', KEYS[1], expires)
if max > 0 then redis.call('ZADD', KEYS[2], expires, KEYS[1]) end
if tenant then redis.call('ZADD', tenant, 'XX', expires, KEYS[1]) end
return 1
)lua";

// KEYS: record, index. ARGV: owner, max records, prefix of the tenants' indexes.
constexpr std::string_view kAbandon = R"lua(
local r = redis.call('HMGET', KEYS[1], 'owner', 'lease', 'tenant')
if r[1] ~= ARGV[1] or now > tonumber(r[2]) then return 0 end
redis.call('DEL', KEYS[1])
if tonumber(ARGV[2]) > 0 then redis.call('ZREM', KEYS[2], KEYS[1]) end
if r[3] then redis.call('ZREM', ARGV[3] .. r[3], KEYS[1]) end
return 1
)lua";

}  // namespace

const std::array<std::string, kScripts>& ScriptTexts() {
  static const std::array<std::string, kScripts> texts = {
      std::string(kNow) + std::string(kBegin),
      std::string(kNow) + std::string(kComplete),
      std::string(kNow) + std::string(kAbandon),
  };
  return texts;
}

}  // namespace kavel::platform::idempotency::redis
