// The image's size word for test builds: the stub reads it where the image
// carries it, behind the payload. Every FakeFirmware puts back the length of
// the carried kernel, as a fresh load of the image would.
#include "tests/unit/uefi/fake/fake_image_words.hpp"

// Not const here: tests change it.
extern "C" {
u8 unpacked_size_word[4];
}

namespace fake {

void set_unpacked_kernel_size(u32 length) {
  for (int i = 0; i < 4; ++i) unpacked_size_word[i] = static_cast<u8>(length >> (8 * i));
}

}  // namespace fake
