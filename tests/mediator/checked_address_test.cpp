// A mediator address checked once: the check refuses what a client refuses,
// in the same words; clients made from a checked address share its channel
// and keep the credentials read when it was checked.
// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <memory>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "support/text.hpp"

#include "mediator/api_core.hpp"
#include "mediator/api_prepay.hpp"
#include "mediator/channel.hpp"
#include "mediator/checked_address.hpp"
#include "support/mediator_sim.hpp"
#include "support/process.hpp"
#include "util/errors.hpp"

using namespace meterops;
namespace mt = meterops::testing;

// Only the check makes one.
static_assert(!std::is_default_constructible_v<mediator::CheckedAddress>);
static_assert(!std::is_constructible_v<mediator::CheckedAddress, std::string>);
static_assert(!std::is_constructible_v<mediator::CheckedAddress, const char*>);
static_assert(
    !std::is_constructible_v<mediator::CheckedAddress, std::shared_ptr<const mediator::detail::CheckedTarget>>);
static_assert(std::is_copy_constructible_v<mediator::CheckedAddress>);

TEST(CheckedAddress, RefusesWhatAClientRefusesInTheSameWords) {
  for (const char* address : {"u:hunter2@127.0.0.1:50051", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536",
                              "mediator internal:50051", "127.0.0.1:50051\r\n", ":50051", "host/x:1"}) {
    SCOPED_TRACE(address);
    std::string checked = meterops::testing::value_error_text([&] { mediator::check_mediator_address(address); });
    EXPECT_NE(checked, "accepted");
    EXPECT_EQ(checked, meterops::testing::value_error_text([&] { mediator::VantorMediatorAPI api(address); }));
    EXPECT_EQ(checked, meterops::testing::value_error_text([&] { mediator::VantorPrepayAPI api(address); }));
    EXPECT_EQ(checked.find("hunter2"), std::string::npos) << checked;
  }
}

TEST(CheckedAddress, ClientsFromOneCheckShareTheChannelOfTheAddress) {
  mt::MediatorSim sim(nlohmann::json{{"S1", {{"hardware", "P1.bx"}}}});
  auto target = mediator::check_mediator_address(sim.address());
  EXPECT_EQ(target.address(), sim.address());
  mediator::VantorMediatorAPI by_text(sim.address());
  for (int i = 0; i < 50; ++i) {
    mediator::VantorMediatorAPI api(target, util::Level::info);
    ASSERT_EQ(api.channel(), by_text.channel()) << i;
    EXPECT_EQ(api.mediator_address(), sim.address());
    if (i % 10 == 0) {
      EXPECT_EQ(api.hardware("S1"), "P1.bx");
    }
  }
  mediator::VantorPrepayAPI prepay(target);
  EXPECT_EQ(prepay.channel(), by_text.channel());
  EXPECT_EQ(sim.calls("hardware").size(), 5u);
}

// The credentials are those of the moment of the check: a certificate
// setting changed since then reaches clients built from the text, not those
// built from the checked address.
TEST(CheckedAddress, KeepsTheCredentialsReadWhenItWasChecked) {
  mt::MediatorSim sim(nlohmann::json{{"S1", {{"firmware_version", "9.9"}}}});
  std::optional<mediator::CheckedAddress> target;
  {
    mt::ScopedEnv ca("MEDIATOR_CA_CERT", std::nullopt);
    mt::ScopedEnv cert("MEDIATOR_CLIENT_CERT", std::nullopt);
    mt::ScopedEnv key("MEDIATOR_CLIENT_KEY", std::nullopt);
    target = mediator::check_mediator_address(sim.address());
  }
  mt::TempDir d;
  mt::ScopedEnv ca("MEDIATOR_CA_CERT", d.file("missing.pem"));
  EXPECT_NE(meterops::testing::value_error_text([&] {
              mediator::VantorMediatorAPI api(sim.address());
            }).find("MEDIATOR_CA_CERT: cannot read the file"),
            std::string::npos);
  EXPECT_EQ(mediator::VantorMediatorAPI(*target).firmware_version("S1"), "9.9");
}
