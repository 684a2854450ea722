// libavcodec, libswscale and libswresample log to stderr by default; the
// host keeps them quiet (a damaged frame is reported by its error code)
// unless LMS_CODEC_LOG is set in the environment.
#pragma once

namespace lmscodec {

// Sets the libraries' log level once per process.
void QuietCodecLogs();

}  // namespace lmscodec
