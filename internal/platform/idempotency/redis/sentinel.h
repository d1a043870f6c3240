#pragma once

// Finding the primary through the Sentinels that monitor it.

#include <cstddef>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "internal/platform/idempotency/redis/connection.h"
#include "internal/platform/idempotency/redis/redis_store.h"

namespace kavel::platform::idempotency::redis {

// The address of the primary `master` from the first of `sentinels` that knows it, asked in
// turn from `first` on, each with an equal share of the time left until `deadline`. On success
// `first` becomes the one that answered, to be asked first next time.
core::Result<Address> Discover(const core::Context& ctx, const std::vector<Address>& sentinels,
                               const std::string& master, std::size_t& first,
                               Clock::time_point deadline);

}  // namespace kavel::platform::idempotency::redis
