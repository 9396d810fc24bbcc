// A mediator address checked once, with the credentials its channel uses:
// clients built from it neither check the address nor look at the
// certificate settings again, so a job that builds a client per meter pays
// for its address once.
//
//   auto target = mediator::check_mediator_address(settings.mediator());  // at start
//   mediator::VantorMediatorAPI api(target, util::Level::info);           // per meter
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace meterops::mediator {

namespace detail {
struct CheckedTarget;
}  // namespace detail

// Only check_mediator_address makes one, so holding one means the address
// passed. Immutable and cheap to copy.
class CheckedAddress {
 public:
  const std::string& address() const;
  // What the channel cache reads.
  const std::shared_ptr<const detail::CheckedTarget>& checked() const { return checked_; }

 private:
  explicit CheckedAddress(std::shared_ptr<const detail::CheckedTarget> checked) : checked_(std::move(checked)) {}
  friend CheckedAddress check_mediator_address(const std::string& address);

  std::shared_ptr<const detail::CheckedTarget> checked_;
};

// check_address (channel.hpp), then the TLS settings as client_credentials
// reads them: util::ValueError as those give it.
CheckedAddress check_mediator_address(const std::string& address);

}  // namespace meterops::mediator
