/*
 * Decides a document's orientation by handing its open file to a separate reader program, and
 * picks a borderless paper name from a page size or the system's default paper. SetReader and
 * IsLandscapePDF share the reader settings under a mutex; IsLandscapePDF copies them first, so no
 * lock is held while the reader runs. Every failure answers portrait.
 */
#include "printing/PDFInfoHelper.h"

#include <fcntl.h>
#include <paper.h>
#include <unistd.h>

#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/LogText.h"
#include "base/Logger.h"

namespace aio {

const char kPaperA4Borderless[] = "A4Borderless";
const char kPaperLetterBorderless[] = "LetterBorderless";

namespace {

std::mutex g_reader_mutex;
PDFInfoHelper::Reader g_reader;

}  // namespace

void PDFInfoHelper::SetReader(const Reader& reader) {
  std::lock_guard<std::mutex> lock(g_reader_mutex);
  g_reader = reader;
}

bool PDFInfoHelper::IsLandscapePDF(const std::string& path, const std::atomic<bool>* stop) {
  Reader reader;
  {
    std::lock_guard<std::mutex> lock(g_reader_mutex);
    reader = g_reader;
  }
  if (reader.program.empty()) reader.program = base::HelperBesideExecutable("skyrelay-pdfbox");
  // O_NOFOLLOW refuses a symlink at the path and O_NONBLOCK keeps the open from hanging on a FIFO;
  // the descriptor becomes the reader's input and is closed once the run ends.
  const int document = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (document < 0) {
    SKY_LOG(warning) << "Could not read the page box of " << base::LogText(path) << ": " << std::strerror(errno);
    return false;
  }
  const base::HelperRun run = base::RunBoundedHelper(reader.program, {}, document, reader.bounds, stop);
  ::close(document);
  // Only an answer of exactly "landscape" gives true; a stop gives portrait silently, as the
  // caller asked for it.
  switch (run.end) {
    case base::HelperRun::End::kAnswered:
      return run.answer == "landscape";
    case base::HelperRun::End::kStopped:
      return false;
    case base::HelperRun::End::kNotStarted:
      SKY_LOG(error) << "The document reader " << base::LogText(reader.program) << " " << run.errors
                     << "; the page box of " << base::LogText(path) << " is not read and it prints as portrait";
      return false;
    case base::HelperRun::End::kPastBound:
    case base::HelperRun::End::kTooLong:
      SKY_LOG(warning) << "The page box of " << base::LogText(path) << " was not read within the reader's bounds ("
                       << reader.bounds.time_limit.count() << " ms, " << reader.bounds.cpu_seconds << " s of CPU, "
                       << reader.bounds.memory_mib << " MiB); it prints as portrait";
      return false;
    case base::HelperRun::End::kFailed:
      // A run that failed falls through to the warning after the switch, which carries the
      // reader's error output.
      break;
  }
  SKY_LOG(warning) << "Could not read the page box of " << base::LogText(path) << ": "
                   << base::LogText(run.errors, 1024);
  return false;
}

std::string BorderlessPaperForSize(double width, double height) {
  if (std::fabs(width - 595) <= 5 && std::fabs(height - 842) <= 5) return kPaperA4Borderless;
  return kPaperLetterBorderless;
}

std::string GetUserDefaultPaperSize() {
  // US Letter in points stays the default when libpaper can't start or knows no such paper; an A4
  // system paper gives 595 x 842 and so A4Borderless.
  double width = 612, height = 792;
  if (paperinit() == 0) {
    char* name = systempapername();
    if (name != nullptr) {
      const struct paper* info = paperinfo(name);
      if (info != nullptr) {
        width = paperpswidth(info);
        height = paperpsheight(info);
      }
      // systempapername hands back a heap string that the caller frees.
      std::free(name);
    }
    paperdone();
  }
  return BorderlessPaperForSize(width, height);
}

}  // namespace aio
