// The speaker model's front end: a Kaldi-style log mel filterbank of 16 kHz speech. 25 ms povey
// windows every 10 ms with the edges snipped, the samples taken as the floats they are (the
// model's reference front end does not scale them to the 16-bit range), the DC offset removed,
// pre-emphasis 0.97, a 512-point power spectrum, 80 triangular bands on the mel scale from 20 Hz
// to 8 kHz, the natural log floored at the float epsilon after the bands, and finally each band's
// mean over the whole utterance subtracted.
// Stateless; safe to call from several threads (each call makes its own transform plan).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace speech::speaker {

inline constexpr std::size_t kFbankBins = 80;
inline constexpr std::size_t kFrameLength = 400;  // 25 ms
inline constexpr std::size_t kFrameShift = 160;   // 10 ms
inline constexpr std::size_t kFftSize = 512;

// Whole windows in `samples` samples: 0 below one window.
std::size_t fbank_frame_count(std::size_t samples);

// Log band energies, frames × 80 row-major, before the mean subtraction.
std::vector<float> log_mel_frames(std::span<const float> samples);

// Subtracts each of the 80 bands' mean over all rows, in place.
void subtract_band_means(std::vector<float>& frames);

// The features the network reads: `log_mel_frames` with the band means removed.
std::vector<float> speaker_fbank(std::span<const float> samples);

}  // namespace speech::speaker
