// Text recognition with Tesseract 5. Language tags are the installed model names (without the
// orientation model "osd"); no tag means automatic, served by the combined "chi_sim+eng"
// model. Light-on-dark images are inverted and small text is enlarged first, so white-on-dark
// screenshots read too. One initialised engine is kept per language set (initialising costs
// hundreds of milliseconds) and cleared after every image, so no request sees the state of
// the one before. Safe to call from several threads: recognitions run one at a time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform_services/recognition.hpp"

namespace tesseract {
class TessBaseAPI;
}

namespace platform_services::linux_os {

class TesseractRecognizer : public TextRecognizer {
 public:
  // `tessdata`: the model directory; empty: $TESSDATA_PREFIX, else the system's.
  explicit TesseractRecognizer(std::string tessdata = {});
  ~TesseractRecognizer() override;

  Outcome<std::vector<std::string>> languages() override;
  std::optional<ImageSize> image_size(std::span<const std::uint8_t> image) override;
  Outcome<std::vector<std::string>> recognize(std::span<const std::uint8_t> image,
                                              const std::optional<std::string>& language) override;

  const std::string& tessdata() const { return tessdata_; }

 private:
  Outcome<tesseract::TessBaseAPI*> engine(const std::string& model);

  std::string tessdata_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<tesseract::TessBaseAPI>> engines_;
};

}  // namespace platform_services::linux_os
