// Sanitizer builds switch coroutine stacks with ucontext, so that AddressSanitizer and
// ThreadSanitizer are told of every switch. The packaged Boost.Context library is built for its
// default switch only and lacks the one function the ucontext switch needs from it: each
// thread's record of the context it runs. Defined here as the library defines it.

#if defined(BOOST_USE_UCONTEXT)

#include <boost/context/fiber.hpp>
#include <cstddef>
#include <new>

namespace boost::context::detail {

namespace {

thread_local fiber_activation_record* current_record = nullptr;
thread_local std::size_t record_users = 0;

}  // namespace

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
  if (record_users++ == 0) current_record = new (std::nothrow) fiber_activation_record();
}

fiber_activation_record_initializer::~fiber_activation_record_initializer() {
  if (--record_users == 0) {
    delete current_record;
    current_record = nullptr;
  }
}

fiber_activation_record*& fiber_activation_record::current() noexcept {
  thread_local fiber_activation_record_initializer initializer;
  return current_record;
}

}  // namespace boost::context::detail

#endif
