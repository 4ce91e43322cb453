// The media libraries, loaded when one of their functions is first called
// rather than with the program. Linked, they and their dependencies (a
// hundred-odd for the demuxers and decoders, two dozen for the utilities
// and the resampler) load before the programs' first instruction, time in
// which a signal finds none of their handlers whatever the mode; most runs
// of the capture helper never decode a file, and none needs them before
// main has taken the signals.
//
// Each function they provide to this tree is defined here under its own
// name (the headers check every signature) and forwards to the library's.
// The definitions are not exported, so the libraries, once loaded, still
// call each other directly.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

#define VR_AV_STRINGIFY2(x) #x
#define VR_AV_STRINGIFY(x) VR_AV_STRINGIFY2(x)

constexpr char kAvformat[] = "libavformat.so." VR_AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
constexpr char kAvcodec[] = "libavcodec.so." VR_AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr char kAvutil[] = "libavutil.so." VR_AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
constexpr char kSwresample[] = "libswresample.so." VR_AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR);

// A library or function that cannot be had is the program failing to
// start, only later: said on standard error, with the loader's status.
[[noreturn]] void cannotLoad(const char* what) {
  const char* why = ::dlerror();
  const std::string line =
      std::string("media libraries: cannot load ") + what + ": " + (why != nullptr ? why : "unknown error") + "\n";
  [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
  std::_Exit(127);
}

void* library(const char* name) {
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) cannotLoad(name);
  return handle;
}

// The library named `Name`, opened on the first call that needs it.
template <const char* Name>
void* opened() {
  static void* const handle = library(Name);
  return handle;
}

constexpr auto* avformat = &opened<kAvformat>;
constexpr auto* avcodec = &opened<kAvcodec>;
constexpr auto* avutil = &opened<kAvutil>;
constexpr auto* swresample = &opened<kSwresample>;

template <typename Function>
Function resolve(void* handle, const char* name) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) cannotLoad(name);
  return reinterpret_cast<Function>(symbol);
}

}  // namespace

// One forwarding definition: resolved once, on its first call.
#define VR_AV_FORWARD(lib, ret, name, params, args)                    \
  extern "C" __attribute__((visibility("hidden"))) ret name params {   \
    static const auto real = resolve<decltype(&::name)>(lib(), #name); \
    return real args;                                                  \
  }

// libavformat
VR_AV_FORWARD(avformat, int, avformat_open_input,
              (AVFormatContext * *ps, const char* url, const AVInputFormat* fmt, AVDictionary** options),
              (ps, url, fmt, options))
VR_AV_FORWARD(avformat, int, avformat_find_stream_info, (AVFormatContext * ic, AVDictionary** options), (ic, options))
VR_AV_FORWARD(avformat, void, avformat_close_input, (AVFormatContext * *s), (s))
VR_AV_FORWARD(avformat, int, av_find_best_stream,
              (AVFormatContext * ic, enum AVMediaType type, int wanted, int related, const AVCodec** decoder,
               int flags),
              (ic, type, wanted, related, decoder, flags))
VR_AV_FORWARD(avformat, int, av_read_frame, (AVFormatContext * s, AVPacket* pkt), (s, pkt))
VR_AV_FORWARD(avformat, int, avformat_alloc_output_context2,
              (AVFormatContext * *ctx, const AVOutputFormat* oformat, const char* formatName, const char* filename),
              (ctx, oformat, formatName, filename))
VR_AV_FORWARD(avformat, AVStream*, avformat_new_stream, (AVFormatContext * s, const AVCodec* c), (s, c))
VR_AV_FORWARD(avformat, int, avio_open, (AVIOContext * *s, const char* url, int flags), (s, url, flags))
VR_AV_FORWARD(avformat, int, avio_closep, (AVIOContext * *s), (s))
VR_AV_FORWARD(avformat, int, avformat_write_header, (AVFormatContext * s, AVDictionary** options), (s, options))
VR_AV_FORWARD(avformat, int, av_write_frame, (AVFormatContext * s, AVPacket* pkt), (s, pkt))
VR_AV_FORWARD(avformat, int, av_write_trailer, (AVFormatContext * s), (s))
VR_AV_FORWARD(avformat, void, avformat_free_context, (AVFormatContext * s), (s))

// libavcodec
VR_AV_FORWARD(avcodec, const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id))
VR_AV_FORWARD(avcodec, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))
VR_AV_FORWARD(avcodec, void, avcodec_free_context, (AVCodecContext * *avctx), (avctx))
VR_AV_FORWARD(avcodec, int, avcodec_open2, (AVCodecContext * avctx, const AVCodec* codec, AVDictionary** options),
              (avctx, codec, options))
VR_AV_FORWARD(avcodec, AVCodecParameters*, avcodec_parameters_alloc, (void), ())
VR_AV_FORWARD(avcodec, void, avcodec_parameters_free, (AVCodecParameters * *par), (par))
VR_AV_FORWARD(avcodec, int, avcodec_parameters_copy, (AVCodecParameters * dst, const AVCodecParameters* src),
              (dst, src))
VR_AV_FORWARD(avcodec, int, avcodec_parameters_to_context, (AVCodecContext * codec, const AVCodecParameters* par),
              (codec, par))
VR_AV_FORWARD(avcodec, int, avcodec_send_packet, (AVCodecContext * avctx, const AVPacket* avpkt), (avctx, avpkt))
VR_AV_FORWARD(avcodec, int, avcodec_receive_frame, (AVCodecContext * avctx, AVFrame* frame), (avctx, frame))
VR_AV_FORWARD(avcodec, AVPacket*, av_packet_alloc, (void), ())
VR_AV_FORWARD(avcodec, void, av_packet_free, (AVPacket * *pkt), (pkt))
VR_AV_FORWARD(avcodec, void, av_packet_unref, (AVPacket * pkt), (pkt))
VR_AV_FORWARD(avcodec, int, av_new_packet, (AVPacket * pkt, int size), (pkt, size))
VR_AV_FORWARD(avcodec, int, av_get_exact_bits_per_sample, (enum AVCodecID codecId), (codecId))

// libavutil
VR_AV_FORWARD(avutil, void, av_log_set_level, (int level), (level))
VR_AV_FORWARD(avutil, int, av_strerror, (int errnum, char* errbuf, size_t errbufSize), (errnum, errbuf, errbufSize))
VR_AV_FORWARD(avutil, int64_t, av_rescale, (int64_t a, int64_t b, int64_t c), (a, b, c))
VR_AV_FORWARD(avutil, int64_t, av_rescale_q, (int64_t a, AVRational bq, AVRational cq), (a, bq, cq))
VR_AV_FORWARD(avutil, void, av_channel_layout_default, (AVChannelLayout * layout, int channels), (layout, channels))
VR_AV_FORWARD(avutil, void, av_channel_layout_uninit, (AVChannelLayout * layout), (layout))
VR_AV_FORWARD(avutil, int, av_get_bytes_per_sample, (enum AVSampleFormat format), (format))
VR_AV_FORWARD(avutil, int, av_sample_fmt_is_planar, (enum AVSampleFormat format), (format))
VR_AV_FORWARD(avutil, int, av_opt_set_int, (void* obj, const char* name, int64_t value, int searchFlags),
              (obj, name, value, searchFlags))
VR_AV_FORWARD(avutil, AVFrame*, av_frame_alloc, (void), ())
VR_AV_FORWARD(avutil, void, av_frame_free, (AVFrame * *frame), (frame))
VR_AV_FORWARD(avutil, void, av_frame_unref, (AVFrame * frame), (frame))

// libswresample
VR_AV_FORWARD(swresample, int, swr_alloc_set_opts2,
              (SwrContext * *ps, AVChannelLayout* outLayout, enum AVSampleFormat outFormat, int outRate,
               AVChannelLayout* inLayout, enum AVSampleFormat inFormat, int inRate, int logOffset, void* logCtx),
              (ps, outLayout, outFormat, outRate, inLayout, inFormat, inRate, logOffset, logCtx))
VR_AV_FORWARD(swresample, int, swr_init, (SwrContext * s), (s))
VR_AV_FORWARD(swresample, void, swr_close, (SwrContext * s), (s))
VR_AV_FORWARD(swresample, void, swr_free, (SwrContext * *s), (s))
VR_AV_FORWARD(swresample, int, swr_convert,
              (SwrContext * s, uint8_t** out, int outCount, const uint8_t** in, int inCount),
              (s, out, outCount, in, inCount))
VR_AV_FORWARD(swresample, int, swr_get_out_samples, (SwrContext * s, int inSamples), (s, inSamples))
VR_AV_FORWARD(swresample, int64_t, swr_get_delay, (SwrContext * s, int64_t base), (s, base))
VR_AV_FORWARD(swresample, int, swr_set_compensation, (SwrContext * s, int sampleDelta, int compensationDistance),
              (s, sampleDelta, compensationDistance))
