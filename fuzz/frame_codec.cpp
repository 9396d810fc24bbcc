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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  try {
    VexoFrame f = VexoFrame::from_bytes(bytes);
    FUZZ_CHECK(f.size() == size);
    FUZZ_CHECK(written(f, f.size()) == Bytes(bytes.begin(), bytes.end()));
    (void)f.to_string();
  } catch (const meterops::util::Error&) {
  }
  try {
    VexoData d = VexoData::from_bytes(bytes);
    FUZZ_CHECK(d.size() == size);
    FUZZ_CHECK(written(d, d.size()) == Bytes(bytes.begin(), bytes.end()));
    (void)d.to_string();
  } catch (const meterops::util::Error&) {
  }
  try {
    VexoDefaultRequestResponse r = VexoDefaultRequestResponse::from_bytes(bytes);
    FUZZ_CHECK(r.len_data == size);
    FUZZ_CHECK(written(r, r.len_data) == Bytes(bytes.begin(), bytes.end()));
    (void)r.to_string();
  } catch (const meterops::util::Error&) {
  }
  return 0;
}
