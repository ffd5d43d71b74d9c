// RAII holders for libasound handles, shared by the device and stream code of this layer.
#pragma once

#include <alsa/asoundlib.h>

#include <memory>
#include <string>

#include "util/expected.hpp"

namespace corvanta::audio::detail {

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

struct SwParamsFree {
    void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};
using SwParams = std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree>;

// Opens `name` non-blocking for the stream direction; the error names the device.
Expected<PcmHandle> open_pcm(const std::string& name, snd_pcm_stream_t stream);

Expected<HwParams> make_hw_params();

}  // namespace corvanta::audio::detail
