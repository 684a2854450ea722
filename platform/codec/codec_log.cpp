/*
 * Sets the libav log level on the first call; later calls, from whichever thread, change nothing.
 */
#include "platform/codec/codec_log.h"

#include <cstdlib>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace lmscodec {

void QuietCodecLogs() {
  static std::once_flag once;
  // Only the variable's presence counts, so LMS_CODEC_LOG=0 also turns warnings on.
  std::call_once(once, [] { av_log_set_level(std::getenv("LMS_CODEC_LOG") != nullptr ? AV_LOG_WARNING : AV_LOG_QUIET); });
}

}  // namespace lmscodec
