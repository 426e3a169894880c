#include "media/resample.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace media {
namespace {

// One axis of the separable filter: `count` source samples of 4 floats, `stride` floats apart,
// become `target` samples written `out_stride` floats apart.
struct Axis {
  std::vector<std::uint32_t> first;  // first source index of each target sample
  std::vector<std::uint32_t> last;   // one past the last (shrinking) or the second index (enlarging)
  std::vector<float> weight;         // enlarging: weight of `last`; shrinking: 1 / block size
  bool enlarging;
};

Axis plan(std::uint32_t count, std::uint32_t target) {
  Axis axis;
  axis.enlarging = target > count;
  axis.first.resize(target);
  axis.last.resize(target);
  axis.weight.resize(target);
  for (std::uint32_t i = 0; i < target; ++i) {
    if (axis.enlarging) {
      double center = (i + 0.5) * count / target - 0.5;
      center = std::clamp(center, 0.0, static_cast<double>(count - 1));
      auto low = static_cast<std::uint32_t>(center);
      axis.first[i] = low;
      axis.last[i] = std::min(low + 1, count - 1);
      axis.weight[i] = static_cast<float>(center - low);
    } else {
      auto begin = static_cast<std::uint32_t>(static_cast<std::uint64_t>(i) * count / target);
      auto end = static_cast<std::uint32_t>(static_cast<std::uint64_t>(i + 1) * count / target);
      end = std::max(end, begin + 1);
      axis.first[i] = begin;
      axis.last[i] = end;
      axis.weight[i] = 1.0f / static_cast<float>(end - begin);
    }
  }
  return axis;
}

template <class In>
void sample(const Axis& axis, std::uint32_t i, const In* in, std::size_t stride, float* out) {
  if (axis.enlarging) {
    const In* a = in + axis.first[i] * stride;
    const In* b = in + axis.last[i] * stride;
    float w = axis.weight[i];
    for (int c = 0; c < 4; ++c) out[c] = static_cast<float>(a[c]) * (1.0f - w) + static_cast<float>(b[c]) * w;
    return;
  }
  float sum[4] = {0, 0, 0, 0};
  for (std::uint32_t s = axis.first[i]; s < axis.last[i]; ++s) {
    const In* p = in + s * stride;
    for (int c = 0; c < 4; ++c) sum[c] += static_cast<float>(p[c]);
  }
  for (int c = 0; c < 4; ++c) out[c] = sum[c] * axis.weight[i];
}

}  // namespace

RgbaImage resample_box(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
  const Axis across = plan(source.width, width);
  const Axis down = plan(source.height, height);

  // Rows first: source.height rows of `width` pixels, kept in floats so the block average is
  // rounded once.
  std::vector<float> rows(static_cast<std::size_t>(width) * source.height * 4);
  for (std::uint32_t y = 0; y < source.height; ++y) {
    const std::uint8_t* in = source.pixels.data() + static_cast<std::size_t>(y) * source.width * 4;
    float* out = rows.data() + static_cast<std::size_t>(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) sample(across, x, in, 4, out + x * 4);
  }

  RgbaImage result;
  result.width = width;
  result.height = height;
  result.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  float pixel[4];
  for (std::uint32_t x = 0; x < width; ++x) {
    const float* column = rows.data() + static_cast<std::size_t>(x) * 4;
    for (std::uint32_t y = 0; y < height; ++y) {
      sample(down, y, column, static_cast<std::size_t>(width) * 4, pixel);
      std::uint8_t* out = result.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      for (int c = 0; c < 4; ++c) out[c] = static_cast<std::uint8_t>(std::clamp(std::lround(pixel[c]), 0L, 255L));
    }
  }
  return result;
}

}  // namespace media
