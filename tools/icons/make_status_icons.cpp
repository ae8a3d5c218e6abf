// make_status_icons: draws the three status bar icons of veloxa.dll and
// writes them as .ico files (16x16, 32 bits per pixel with alpha).
//
//   make_status_icons --write DIR   writes status_off.ico, status_active.ico
//                                   and status_whitelisted.ico into DIR
//   make_status_icons --check DIR   exit code 0 iff the files in DIR are
//                                   byte for byte what --write would write
//
// The pictures are drawn with integer arithmetic only (4x4 samples per
// pixel, coordinates in eighths of a pixel), so every build draws the same
// bytes and the committed icons can be checked against this program.
//
//   status_off.ico          (300) grey "no" sign: a ring with a diagonal stroke
//   status_active.ico       (301) blue disc with a yellow band crossed by a red
//                                 diagonal stroke
//   status_whitelisted.ico  (302) blue disc with a yellow band
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 16;
constexpr int kSamples = 4;  // per pixel and axis

struct Color {
  int r, g, b;
};
constexpr Color kBlue = {33, 99, 204};
constexpr Color kDarkBlue = {20, 60, 140};
constexpr Color kYellow = {250, 210, 40};
constexpr Color kRed = {220, 30, 30};
constexpr Color kGrey = {128, 128, 128};

enum class Picture { kOff, kActive, kWhitelisted };

// The colour of the picture at a sample point (x, y in eighths of a pixel),
// or false where it is transparent.
bool Sample(Picture picture, int x, int y, Color* color) {
  const int dx = x - 64;
  const int dy = y - 64;
  const int distance2 = dx * dx + dy * dy;
  const bool on_stroke = (dx - dy) * (dx - dy) <= 14 * 14;  // 1.25 px either side of x = y
  if (picture == Picture::kOff) {
    const bool ring = distance2 <= 60 * 60 && distance2 >= 44 * 44;
    if (ring || (on_stroke && distance2 < 44 * 44)) {
      *color = kGrey;
      return true;
    }
    return false;
  }
  if (distance2 > 60 * 60) return false;
  if (distance2 > 52 * 52) {
    *color = kDarkBlue;
    return true;
  }
  *color = kBlue;
  if (dy * dy <= 16 * 16) *color = kYellow;
  if (picture == Picture::kActive && on_stroke) *color = kRed;
  return true;
}

void PutLe16(std::vector<uint8_t>* out, int value) {
  out->push_back(static_cast<uint8_t>(value & 0xff));
  out->push_back(static_cast<uint8_t>((value >> 8) & 0xff));
}

void PutLe32(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

// The .ico file of one picture: the directory, one image entry, then the
// image as a bottom-up 32-bit DIB (straight alpha) followed by its AND mask.
std::vector<uint8_t> DrawIcon(Picture picture) {
  std::vector<uint8_t> pixels;  // BGRA, bottom row first
  std::vector<uint8_t> mask;    // 1 bit per pixel, rows padded to 32 bits
  for (int row = kSize - 1; row >= 0; --row) {
    uint32_t mask_bits = 0;
    for (int column = 0; column < kSize; ++column) {
      int covered = 0;
      int r = 0, g = 0, b = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          Color color;
          if (Sample(picture, 8 * column + 2 * sx + 1, 8 * row + 2 * sy + 1, &color)) {
            ++covered;
            r += color.r;
            g += color.g;
            b += color.b;
          }
        }
      }
      if (covered == 0) {
        pixels.insert(pixels.end(), {0, 0, 0, 0});
        mask_bits |= 0x80000000u >> column;
        continue;
      }
      pixels.push_back(static_cast<uint8_t>(b / covered));
      pixels.push_back(static_cast<uint8_t>(g / covered));
      pixels.push_back(static_cast<uint8_t>(r / covered));
      pixels.push_back(static_cast<uint8_t>(covered * 255 / (kSamples * kSamples)));
    }
    // The mask's bytes are stored most significant first.
    for (int shift = 24; shift >= 0; shift -= 8) {
      mask.push_back(static_cast<uint8_t>(mask_bits >> shift));
    }
  }
  const uint32_t header_size = 40;
  const uint32_t image_size = header_size + static_cast<uint32_t>(pixels.size() + mask.size());
  std::vector<uint8_t> file;
  PutLe16(&file, 0);                              // reserved
  PutLe16(&file, 1);                              // icon
  PutLe16(&file, 1);                              // one image
  file.insert(file.end(), {kSize, kSize, 0, 0});  // width, height, no palette, reserved
  PutLe16(&file, 1);                              // planes
  PutLe16(&file, 32);                             // bits per pixel
  PutLe32(&file, image_size);
  PutLe32(&file, 6 + 16);  // offset of the image
  PutLe32(&file, header_size);
  PutLe32(&file, kSize);
  PutLe32(&file, 2 * kSize);  // colour and mask rows
  PutLe16(&file, 1);
  PutLe16(&file, 32);
  PutLe32(&file, 0);  // uncompressed
  PutLe32(&file, static_cast<uint32_t>(pixels.size() + mask.size()));
  for (int i = 0; i < 4; ++i) PutLe32(&file, 0);
  file.insert(file.end(), pixels.begin(), pixels.end());
  file.insert(file.end(), mask.begin(), mask.end());
  return file;
}

struct IconFile {
  const char* name;
  Picture picture;
};
constexpr IconFile kIcons[] = {
    {"status_off.ico", Picture::kOff},
    {"status_active.ico", Picture::kActive},
    {"status_whitelisted.ico", Picture::kWhitelisted},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "--write" && std::string(argv[1]) != "--check")) {
    std::fprintf(stderr, "usage: %s --write|--check DIR\n", argv[0]);
    return 2;
  }
  const bool write = std::string(argv[1]) == "--write";
  int status = 0;
  for (const IconFile& icon : kIcons) {
    const std::string path = std::string(argv[2]) + "/" + icon.name;
    const std::vector<uint8_t> drawn = DrawIcon(icon.picture);
    if (write) {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(drawn.data()),
                static_cast<std::streamsize>(drawn.size()));
      if (!out) {
        std::fprintf(stderr, "%s: cannot write\n", path.c_str());
        status = 1;
      }
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> stored((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
    if (stored != drawn) {
      std::fprintf(stderr, "%s differs from the drawing (run --write)\n", path.c_str());
      status = 1;
    }
  }
  return status;
}
