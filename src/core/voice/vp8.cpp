/*
 * Wraps libvpx contexts in move-only encoder and decoder objects and reads the picture size
 * straight from a key frame's header. Each object is born in its `create`, which hands over the
 * implementation only once libvpx has accepted the setup, and frames then go through the same
 * context one after another, since its state carries over between them. Encoded packets are copied
 * out, while decoded pictures are lent to a callback as pointers into libvpx's own buffers. libvpx
 * failures come back as results with its error text.
 */
#include "core/voice/vp8.h"

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <string>
#include <utility>

namespace ravik::voice {
namespace {

std::string codec_error(vpx_codec_ctx_t* ctx, const char* what) {
  std::string text = what;
  text += ": ";
  text += vpx_codec_error(ctx);
  // The detail is null when libvpx has nothing to add, and then the text ends after the general
  // error.
  if (const char* detail = vpx_codec_error_detail(ctx)) {
    text += " (";
    text += detail;
    text += ")";
  }
  return text;
}

}  // namespace

std::optional<Vp8FrameSize> vp8_key_frame_size(ByteView frame) {
  // 3 bytes of frame tag, the start code 9d 01 2a, then 14-bit width and height (little endian,
  // the top 2 bits of each a scaling mode).
  if (frame.size() < 10 || !vp8_is_key_frame(frame)) return std::nullopt;
  if (frame[3] != 0x9d || frame[4] != 0x01 || frame[5] != 0x2a) return std::nullopt;
  // The mask drops the scaling bits: bytes 80 42 give 0x4280, and 0x4280 & 0x3FFF is 0x0280, a
  // width of 640.
  const std::uint32_t width = (frame[6] | (std::uint32_t{frame[7]} << 8)) & 0x3FFF;
  const std::uint32_t height = (frame[8] | (std::uint32_t{frame[9]} << 8)) & 0x3FFF;
  return Vp8FrameSize{width, height};
}

struct Vp8Encoder::Impl {
  vpx_codec_ctx_t ctx{};
  // Set only after a successful init, so the destructor never destroys a context that was not
  // initialised.
  bool open = false;
  Vp8EncoderSettings settings;
  ~Impl() {
    if (open) vpx_codec_destroy(&ctx);
  }
};

Vp8Encoder::Vp8Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because `unique_ptr` needs the complete `Impl` to
// delete it.
Vp8Encoder::Vp8Encoder(Vp8Encoder&&) noexcept = default;
Vp8Encoder& Vp8Encoder::operator=(Vp8Encoder&&) noexcept = default;
Vp8Encoder::~Vp8Encoder() = default;

Result<Vp8Encoder> Vp8Encoder::create(const Vp8EncoderSettings& s) {
  if (s.width == 0 || s.height == 0 || s.fps == 0) return fail("VP8: empty frame size or rate");
  vpx_codec_enc_cfg_t cfg{};
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
    return fail("VP8: no default configuration");
  }
  cfg.g_w = s.width;
  cfg.g_h = s.height;
  // One tick is one frame, which is why `encode` takes `pts` in frames and passes a duration of 1.
  cfg.g_timebase = {1, static_cast<int>(s.fps)};
  cfg.g_threads = s.effort.threads;
  cfg.g_error_resilient = 1;
  cfg.rc_end_usage = VPX_CBR;
  // libvpx counts in kilobits per second: 1500000 bit/s becomes 1500, and a remainder below 1000
  // is dropped.
  cfg.rc_target_bitrate = s.bitrate / 1000;
  cfg.rc_min_quantizer = 4;
  cfg.rc_max_quantizer = 56;
  // Counted in frames: at 30 fps a key frame comes after 60 frames at the latest.
  cfg.kf_max_dist = 2 * s.fps;
  auto impl = std::make_unique<Impl>();
  impl->settings = s;
  if (vpx_codec_enc_init(&impl->ctx, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
    return fail(codec_error(&impl->ctx, "VP8"));
  }
  // Must come before the controls below, so that their failure return still releases the context.
  impl->open = true;
  if (vpx_codec_control(&impl->ctx, VP8E_SET_CQ_LEVEL, 10) != VPX_CODEC_OK ||
      vpx_codec_control(&impl->ctx, VP8E_SET_CPUUSED, s.effort.cpu_used) != VPX_CODEC_OK) {
    return fail(codec_error(&impl->ctx, "VP8"));
  }
  return Vp8Encoder(std::move(impl));
}

Result<std::vector<Vp8Packet>> Vp8Encoder::encode(const I420Frame& frame, std::int64_t pts, bool force_key) {
  const auto& s = impl_->settings;
  if (frame.width != s.width || frame.height != s.height || !frame.planes_fit()) {
    return fail("VP8: the frame does not have the encoder's size");
  }
  vpx_image_t image{};
  // libvpx reads the planes only; it takes them as non-const.
  auto* y = const_cast<std::uint8_t*>(frame.y.data());
  if (vpx_img_wrap(&image, VPX_IMG_FMT_I420, s.width, s.height, 1, y) == nullptr) {
    return fail("VP8: the frame cannot be wrapped");
  }
  // The wrap derives the chroma pointers as if all planes followed each other in one buffer; the
  // frame keeps U and V apart, so both pointers and all strides are set by hand.
  image.planes[VPX_PLANE_U] = const_cast<std::uint8_t*>(frame.u.data());
  image.planes[VPX_PLANE_V] = const_cast<std::uint8_t*>(frame.v.data());
  image.stride[VPX_PLANE_Y] = static_cast<int>(s.width);
  image.stride[VPX_PLANE_U] = static_cast<int>(s.width / 2);
  image.stride[VPX_PLANE_V] = static_cast<int>(s.width / 2);
  const vpx_enc_frame_flags_t flags = force_key ? VPX_EFLAG_FORCE_KF : 0;
  if (vpx_codec_encode(&impl_->ctx, &image, pts, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) {
    return fail(codec_error(&impl_->ctx, "VP8"));
  }
  std::vector<Vp8Packet> out;
  vpx_codec_iter_t iter = nullptr;
  // The iterator starts null and libvpx advances it until no packet is left. A packet's memory
  // stays libvpx's and lasts only until the context is used again, hence the copy into `Bytes`.
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&impl_->ctx, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const auto* bytes = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
    // The key flag is read from the packet, not from `force_key`, because the encoder also makes
    // key frames on its own.
    out.push_back({Bytes(bytes, bytes + pkt->data.frame.sz), (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0});
  }
  return out;
}

struct Vp8Decoder::Impl {
  vpx_codec_ctx_t ctx{};
  bool open = false;
  ~Impl() {
    if (open) vpx_codec_destroy(&ctx);
  }
};

Vp8Decoder::Vp8Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Vp8Decoder::Vp8Decoder(Vp8Decoder&&) noexcept = default;
Vp8Decoder& Vp8Decoder::operator=(Vp8Decoder&&) noexcept = default;
Vp8Decoder::~Vp8Decoder() = default;

Result<Vp8Decoder> Vp8Decoder::create() {
  auto impl = std::make_unique<Impl>();
  if (vpx_codec_dec_init(&impl->ctx, vpx_codec_vp8_dx(), nullptr, 0) != VPX_CODEC_OK) {
    return fail(codec_error(&impl->ctx, "VP8"));
  }
  impl->open = true;
  return Vp8Decoder(std::move(impl));
}

Result<void> Vp8Decoder::decode(ByteView frame, const std::function<void(const DecodedPicture&)>& take) {
  // libvpx reads null data of size 0 as a request to flush, so an empty frame is refused before it
  // gets there.
  if (frame.empty()) return fail("VP8: empty frame");
  if (vpx_codec_decode(&impl_->ctx, frame.data(), static_cast<unsigned int>(frame.size()), nullptr, 0) !=
      VPX_CODEC_OK) {
    return fail(codec_error(&impl_->ctx, "VP8"));
  }
  vpx_codec_iter_t iter = nullptr;
  while (vpx_image_t* image = vpx_codec_get_frame(&impl_->ctx, &iter)) {
    DecodedPicture picture;
    picture.width = image->d_w;
    picture.height = image->d_h;
    picture.high_bit_depth = (image->fmt & VPX_IMG_FMT_HIGHBITDEPTH) != 0;
    // Rounds up so an odd height keeps its last chroma row: 481 rows with a shift of 1 give 241.
    // Without subsampling the shift is 0 and the height stays.
    const std::size_t chroma_rows = (image->d_h + image->y_chroma_shift) >> image->y_chroma_shift;
    const std::size_t rows[3] = {image->d_h, chroma_rows, chroma_rows};
    for (int p = 0; p < 3; ++p) {
      picture.planes[p] = image->planes[p];
      picture.strides[p] = static_cast<std::size_t>(image->stride[p]);
      picture.lengths[p] = picture.strides[p] * rows[p];
    }
    take(picture);
  }
  return {};
}

}  // namespace ravik::voice
