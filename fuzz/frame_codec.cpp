// Frames, data fields and element records from arbitrary bytes: parse or a
// CodecError, and what parses writes back to the same bytes.
#include <cstdint>
#include <span>

#include "fuzz.hpp"
#include "util/errors.hpp"
#include "vantor/codec/frame.hpp"

using namespace meterops::vantor::codec;

template <class T>
Bytes written(const T& record, std::size_t size) {
  ByteWriter w(size);
  record.write(w);
  FUZZ_CHECK(w.pos() == size);
  return w.take();
}

// A record parsed from `bytes` spans all of them and writes them back.
template <class T>
void check_round_trip(std::span<const std::uint8_t> bytes, std::size_t (*size_of)(const T&)) {
  try {
    T record = T::from_bytes(bytes);
    FUZZ_CHECK(size_of(record) == bytes.size());
    FUZZ_CHECK(written(record, size_of(record)) == Bytes(bytes.begin(), bytes.end()));
    (void)record.to_string();
  } catch (const meterops::util::Error&) {
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  check_round_trip<VexoFrame>(bytes, [](const VexoFrame& f) { return f.size(); });
  check_round_trip<VexoData>(bytes, [](const VexoData& d) { return d.size(); });
  check_round_trip<VexoDefaultRequestResponse>(bytes, [](const VexoDefaultRequestResponse& r) { return r.len_data; });
  return 0;
}
