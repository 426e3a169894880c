// Text recognition with Tesseract 5. Language tags are the installed model names (without the
// orientation model "osd"); no tag means automatic, served by the combined "chi_sim+eng"
// model. Light-on-dark images are inverted and small text is enlarged first, so white-on-dark
// screenshots read too. An engine is initialised on first use, one per language set
// (initialising costs hundreds of milliseconds), cleared after every image so no request sees
// the state of the one before, and dropped with its models once no recognition has needed it
// for `idle_limit`, so an idle program holds no models. Safe to call from several threads:
// recognitions run one at a time; a thread of its own drops idle engines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform_services/recognition.hpp"

namespace tesseract {
class TessBaseAPI;
}

namespace platform_services::linux_os {

class TesseractRecognizer : public TextRecognizer {
 public:
  static constexpr std::chrono::milliseconds kIdleLimit{60'000};

  // `tessdata`: the model directory; empty: $TESSDATA_PREFIX, else the system's.
  explicit TesseractRecognizer(std::string tessdata = {}, std::chrono::milliseconds idle_limit = kIdleLimit);
  ~TesseractRecognizer() override;
  TesseractRecognizer(const TesseractRecognizer&) = delete;
  TesseractRecognizer& operator=(const TesseractRecognizer&) = delete;

  Outcome<std::vector<std::string>> languages() override;
  std::optional<ImageSize> image_size(std::span<const std::uint8_t> image) override;
  Outcome<std::vector<std::string>> recognize(std::span<const std::uint8_t> image,
                                              const std::optional<std::string>& language) override;

  const std::string& tessdata() const { return tessdata_; }
  // How many engines are loaded now.
  std::size_t loaded_engines();

 private:
  using Clock = std::chrono::steady_clock;
  Outcome<tesseract::TessBaseAPI*> engine(const std::string& model);
  void drop_idle_engines();

  std::string tessdata_;
  std::chrono::milliseconds idle_limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::unique_ptr<tesseract::TessBaseAPI>> engines_;
  Clock::time_point last_used_;
  bool stopping_ = false;
  std::thread dropper_;  // started with the first engine
};

}  // namespace platform_services::linux_os
