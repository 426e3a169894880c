/*
 * Turns image bytes into cleaned lines of text. recognize picks the model, decodes and prepares
 * the image, and only then takes the mutex under which engines are looked up, run and cleared. In
 * automatic mode with both models, lines holding a badly rated word are read again by the Chinese
 * engine on the same prepared image. Loaded engines stay in a map shared with a background thread,
 * which empties it once the last use is long enough ago. The map, last_used_ and stopping_ are
 * guarded by that mutex, and engine relies on its caller to hold it.
 */
#include "tesseract_recognizer.hpp"

#include <leptonica/allheaders.h>
#include <malloc.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <vector>

#include "image_header.hpp"
#include "recognized_text.hpp"

namespace platform_services::linux_os {
namespace {

constexpr const char* kSystemTessdata = "/usr/share/tesseract-ocr/5/tessdata";
// The automatic model, in the order the models are combined.
constexpr const char* kAutomaticModels[] = {"chi_sim", "eng"};
// Small text is enlarged until its median glyph height reaches this many pixels...
constexpr double kWantedGlyphHeight = 16.0;
// ...but never beyond this many pixels in all.
constexpr double kMaxScaledPixels = 6'000'000.0;
constexpr int kScreenResolution = 96;

struct PixDeleter {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

Failure recognizer_failure(std::string description) {
  return system_failure(ServicesCode::recognizerFailed, std::move(description));
}

// Data that is no well-formed GIF goes to leptonica unchanged; the result is null when leptonica
// cannot read it.
PixPtr decode(std::span<const std::uint8_t> image) {
  std::optional<std::vector<std::uint8_t>> frame = first_gif_frame(image);
  if (frame) return PixPtr(pixReadMem(frame->data(), frame->size()));
  return PixPtr(pixReadMem(image.data(), image.size()));
}

// Median height of the dark glyph-sized components, or 0 when there are none.
double median_glyph_height(PIX* gray) {
  PixPtr binary(pixThresholdToBinary(gray, 128));
  if (!binary) return 0;
  BOXA* boxes = pixConnCompBB(binary.get(), 8);
  if (boxes == nullptr) return 0;
  std::vector<l_int32> heights;
  const l_int32 image_height = pixGetHeight(gray);
  for (l_int32 i = 0, n = boxaGetCount(boxes); i < n; ++i) {
    l_int32 x = 0, y = 0, w = 0, h = 0;
    if (boxaGetBoxGeometry(boxes, i, &x, &y, &w, &h) != 0) continue;
    // Drops specks, tall shapes such as frames and wide ones such as rules: in an image 100 pixels
    // high a component must be 3 to 51 high, and one 10 high at most 40 wide.
    if (h >= 3 && h <= image_height / 2 + 1 && w <= 4 * h) heights.push_back(h);
  }
  boxaDestroy(&boxes);
  if (heights.empty()) return 0;
  // Only the middle element has to be in place, so a full sort is not needed. With an even count
  // it is the upper one, as 10 among 6, 8, 10 and 12.
  std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2), heights.end());
  return heights[heights.size() / 2];
}

// Grey, dark text on a light ground, large enough to read; none when leptonica fails.
PixPtr prepare(PIX* decoded, double& scale) {
  scale = 1.0;
  PixPtr flat;
  // The conversion to grey ignores alpha, so colours hidden under transparent pixels would
  // otherwise show up as content.
  if (pixGetDepth(decoded) == 32 && pixGetSpp(decoded) == 4) {
    flat.reset(pixAlphaBlendUniform(decoded, 0xffffff00));  // transparency over white
    if (!flat) return nullptr;
  }
  PixPtr gray(pixConvertTo8(flat ? flat.get() : decoded, 0));
  if (!gray) return nullptr;

  l_float32 mean = 255;
  // The average samples every factor-th pixel in both directions, which keeps it cheap on large
  // images: 1920 x 1080 gives sqrt(2,073,600 / 250,000) = 2.88, so 2.
  const l_int32 factor =
      std::max<l_int32>(1, static_cast<l_int32>(std::sqrt(pixGetWidth(gray.get()) *
                                                          static_cast<double>(pixGetHeight(gray.get())) / 250'000.0)));
  // Inversion has to come before the glyph measurement, which counts dark components only. If the
  // average cannot be taken, the image stays as it is.
  if (pixGetAverageMasked(gray.get(), nullptr, 0, 0, factor, L_MEAN_ABSVAL, &mean) == 0 && mean < 128) {
    pixInvert(gray.get(), gray.get());
  }

  const double glyph = median_glyph_height(gray.get());
  if (glyph > 0 && glyph < kWantedGlyphHeight * 0.75) {
    const double pixels = static_cast<double>(pixGetWidth(gray.get())) * pixGetHeight(gray.get());
    // A median of 8 in a 1000 x 500 image gives min(2, 3.46, 4) = 2. Below a median of 12 the
    // first term is above 1.33, so only the pixel limit can push the scale under 1.25, above 3.84
    // million pixels; enlarging is then skipped.
    scale = std::min({kWantedGlyphHeight / glyph, std::sqrt(kMaxScaledPixels / pixels), 4.0});
    if (scale >= 1.25) {
      PixPtr larger(pixScaleGrayLI(gray.get(), static_cast<l_float32>(scale), static_cast<l_float32>(scale)));
      if (larger) return larger;
    }
    // The caller derives the resolution from `scale`, so it must be 1 again when the unscaled
    // image is returned.
    scale = 1.0;
  }
  return gray;
}

}  // namespace

TesseractRecognizer::TesseractRecognizer(std::string tessdata, std::chrono::milliseconds idle_limit)
    : tessdata_(std::move(tessdata)), idle_limit_(idle_limit) {
  if (tessdata_.empty()) {
    const char* env = std::getenv("TESSDATA_PREFIX");
    tessdata_ = env != nullptr && env[0] != '\0' ? env : kSystemTessdata;
  }
  setMsgSeverity(L_SEVERITY_NONE);
}

TesseractRecognizer::~TesseractRecognizer() {
  {
    // Set under the mutex, so the dropper cannot miss it between testing stopping_ and going to
    // sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (dropper_.joinable()) dropper_.join();
}

std::size_t TesseractRecognizer::loaded_engines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return engines_.size();
}

// Waits while engines are loaded and drops them all once the last use is `idle_limit_` ago.
// Recognitions hold the mutex, so an engine is never dropped while in use.
void TesseractRecognizer::drop_idle_engines() {
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (engines_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const Clock::time_point due = last_used_ + idle_limit_;
      if (Clock::now() < due) {
        changed_.wait_until(lock, due);
        continue;
      }
      engines_.clear();
      // The models' pages go back to the system, not only to the allocator.
      malloc_trim(0);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Quill Nest: the recogniser's idle engines could not be dropped: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "Quill Nest: the recogniser's idle engines could not be dropped\n");
  }
}

Outcome<std::vector<std::string>> TesseractRecognizer::languages() {
  std::vector<std::string> tags;
  std::error_code error;
  // A directory that cannot be opened yields an empty loop with `error` set, which is reported
  // below.
  for (const auto& entry : std::filesystem::directory_iterator(tessdata_, error)) {
    const std::filesystem::path& path = entry.path();
    if (path.extension() != ".traineddata") continue;
    std::string tag = path.stem().string();
    if (tag != "osd") tags.push_back(std::move(tag));
  }
  if (error) return recognizer_failure("cannot list the recognition models in " + tessdata_ + ": " + error.message());
  std::sort(tags.begin(), tags.end());
  return tags;
}

std::optional<ImageSize> TesseractRecognizer::image_size(std::span<const std::uint8_t> image) {
  return image_header_size(image);
}

// Returns the engine for `model`, loading it on first use. The caller must hold mutex_, and the
// pointer is good only as long as it does, since the dropper may clear the map afterwards.
Outcome<tesseract::TessBaseAPI*> TesseractRecognizer::engine(const std::string& model) {
  auto it = engines_.find(model);
  if (it != engines_.end()) return it->second.get();
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  if (api->Init(tessdata_.c_str(), model.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
    return recognizer_failure("cannot load the recognition model " + model);
  }
  api->SetVariable("debug_file", "/dev/null");
  // Keeps the spacing of Chinese lines from being padded out between characters.
  api->SetVariable("preserve_interword_spaces", "1");
  if (!dropper_.joinable()) dropper_ = std::thread([this] { drop_idle_engines(); });
  last_used_ = Clock::now();
  tesseract::TessBaseAPI* loaded = engines_.emplace(model, std::move(api)).first->second.get();
  changed_.notify_all();
  return loaded;
}

namespace {

struct Line {
  std::string text;
  float confidence = 0;      // of the line as a whole
  float weakest_word = 100;  // the lowest confidence of its words
  l_int32 left = 0, top = 0, right = 0, bottom = 0;
};

std::vector<Line> read_lines(tesseract::TessBaseAPI& tess) {
  std::vector<Line> lines;
  std::unique_ptr<tesseract::ResultIterator> it(tess.GetIterator());
  if (!it) return lines;
  do {
    // The loop steps word by word, and a new entry starts at the first word of a line. The test
    // for an empty vector makes sure that lines.back() below has an element.
    if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) || lines.empty()) {
      if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
      Line line;
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (text) line.text = text.get();
      line.confidence = it->Confidence(tesseract::RIL_TEXTLINE);
      it->BoundingBox(tesseract::RIL_TEXTLINE, &line.left, &line.top, &line.right, &line.bottom);
      lines.push_back(std::move(line));
    }
    if (!it->Empty(tesseract::RIL_WORD)) {
      lines.back().weakest_word = std::min(lines.back().weakest_word, it->Confidence(tesseract::RIL_WORD));
    }
  } while (it->Next(tesseract::RIL_WORD));
  return lines;
}

// The combined model sometimes reads Chinese words as Latin garbage with a low confidence; the
// Chinese model alone, on that line's box, then often reads them right. The better-rated
// reading of the line wins.
void retry_weak_lines(tesseract::TessBaseAPI& chinese, PIX* image, int resolution, std::vector<Line>& lines) {
  constexpr float kWeakWord = 60;
  constexpr l_int32 kPad = 4;
  for (Line& line : lines) {
    if (line.weakest_word >= kWeakWord) continue;
    const l_int32 left = std::max<l_int32>(0, line.left - kPad), top = std::max<l_int32>(0, line.top - kPad);
    // A line from 10 to 110 gives left 6 and width 108, so the box ends at 114; pixClipRectangle
    // cuts off what lies outside the image.
    BOX* box = boxCreate(left, top, line.right - left + kPad, line.bottom - top + kPad);
    PixPtr crop(pixClipRectangle(image, box, nullptr));
    boxDestroy(&box);
    if (!crop) continue;
    chinese.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    chinese.SetImage(crop.get());
    chinese.SetSourceResolution(resolution);
    std::unique_ptr<char[]> text(chinese.GetUTF8Text());
    const float confidence = static_cast<float>(chinese.MeanTextConf());
    chinese.Clear();
    // A tie keeps the first reading, and a reading that tidies to nothing never replaces it,
    // however high its rating.
    if (text && confidence > line.confidence && !tidy_line(text.get()).empty()) {
      line.text = text.get();
      line.confidence = confidence;
    }
  }
}

std::vector<std::string> tidy_lines(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& line : lines) {
    if (std::string tidy = tidy_line(line.text); !tidy.empty()) out.push_back(std::move(tidy));
  }
  return out;
}

}  // namespace

Outcome<std::vector<std::string>> TesseractRecognizer::recognize(std::span<const std::uint8_t> image,
                                                                 const std::optional<std::string>& language) {
  std::string model;
  bool automatic_with_chinese = false;
  if (language) {
    model = *language;
  } else {
    Outcome<std::vector<std::string>> installed = languages();
    if (!installed) return installed.failure();
    for (const char* tag : kAutomaticModels) {
      if (std::find(installed->begin(), installed->end(), tag) == installed->end()) continue;
      if (!model.empty()) model += '+';
      model += tag;
    }
    if (model.empty()) return recognizer_failure("no recognition model is installed in " + tessdata_);
    // True for "chi_sim+eng" only: with a single model installed there is no '+', and a second
    // reading by the same model would gain little.
    automatic_with_chinese = model.find('+') != std::string::npos && model.rfind(kAutomaticModels[0], 0) == 0;
  }

  PixPtr decoded = decode(image);
  if (!decoded) return InvalidImage{};
  double scale = 1.0;
  PixPtr prepared = prepare(decoded.get(), scale);
  decoded.reset();
  if (!prepared) return InvalidImage{};

  std::lock_guard<std::mutex> lock(mutex_);
  // The idle time of the engines counts from the end of this recognition.
  struct Touch {
    Clock::time_point& used;
    // Touch is declared after the lock guard, so this runs first and writes last_used_ while the
    // mutex is still held, on early returns too.
    ~Touch() { used = Clock::now(); }
  } touch{last_used_};
  Outcome<tesseract::TessBaseAPI*> api = engine(model);
  if (!api) return api.failure();
  tesseract::TessBaseAPI* tess = *api;

  tess->SetPageSegMode(tesseract::PSM_AUTO);
  tess->SetImage(prepared.get());
  // At scale 2 this gives 192, so the enlarged image keeps its physical size for the recogniser.
  tess->SetSourceResolution(static_cast<int>(kScreenResolution * scale));
  const bool recognized = tess->Recognize(nullptr) == 0;
  std::vector<Line> lines;
  // Copies the results out of the engine, because the iterator's data do not outlive Clear.
  if (recognized) lines = read_lines(*tess);
  // The model stays loaded; the image, its results and what the classifier adapted to go.
  tess->Clear();
  tess->ClearAdaptiveClassifier();
  if (!recognized) return recognizer_failure("the recogniser failed on the image");

  if (automatic_with_chinese) {
    // If this load fails, the lines of the combined model are returned as they are.
    Outcome<tesseract::TessBaseAPI*> chinese = engine(kAutomaticModels[0]);
    if (chinese) {
      retry_weak_lines(**chinese, prepared.get(), static_cast<int>(kScreenResolution * scale), lines);
      (*chinese)->ClearAdaptiveClassifier();
    }
  }
  return tidy_lines(lines);
}

}  // namespace platform_services::linux_os
