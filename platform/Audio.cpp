/*
 * Describes formats as text, stores PCM samples in byte planes whose type is read from the format,
 * converts buffers between formats, and reads audio files. PcmBuffer keeps one plane in all when
 * interleaved, else one per channel, and its typed accessors hand out pointers only when the
 * requested type matches the format's sample type. FormatConverter works in three steps: it maps
 * the channels into its interleaved float scratch at the input rate, resamples that with libsoxr
 * when the rates differ, then writes the output's sample type and layout. AudioFileReader reads
 * interleaved floats through libsndfile and splits them into planes, counting frames read against
 * the header's length.
 */
#include "Audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>

namespace zorva {

std::string AudioFormat::description() const {
    const char* type = sample == Sample::float32 ? "float32"
                       : sample == Sample::int16 ? "int16"
                                                 : "int32";
    char text[96];
    std::snprintf(text, sizeof text, "%g Hz, %u ch, %s, %s", sampleRate, channels, type,
                  interleaved ? "interleaved" : "deinterleaved");
    return text;
}

PcmBuffer::PcmBuffer(AudioFormat format, uint32_t frameCapacity)
    : format_(format), capacity_(frameCapacity) {
    // Each plane holds samplesPerPlane(capacity) samples: interleaved stereo int16 with 480 frames
    // gives one plane of 960 samples, 1920 bytes.
    std::size_t planes = format_.interleaved ? 1 : format_.channels;
    planes_.assign(planes,
                   std::vector<std::byte>(samplesPerPlane(capacity_) * format_.bytesPerSample()));
}

void PcmBuffer::setFrameLength(uint32_t frames) {
    // With capacity 4096, setFrameLength(5000) leaves 4096.
    length_ = std::min(frames, capacity_);
}

template <typename T, typename Planes>
static T* planeOf(Planes& planes, std::size_t plane, bool matches) {
    // Null on a type mismatch or a plane past the last, so callers learn the sample type by
    // testing the pointer.
    return matches && plane < planes.size() ? reinterpret_cast<T*>(planes[plane].data()) : nullptr;
}

template <typename T, typename Planes>
static std::vector<T*> pointers(Planes& planes, bool matches) {
    std::vector<T*> out;
    // On a mismatch the loop never runs, so the list is empty rather than full of nulls.
    for (std::size_t p = 0; matches && p < planes.size(); ++p)
        out.push_back(planeOf<T>(planes, p, matches));
    return out;
}

std::vector<float*> PcmBuffer::floatChannelData() {
    return pointers<float>(planes_, format_.sample == AudioFormat::Sample::float32);
}
std::vector<const float*> PcmBuffer::floatChannelData() const {
    return pointers<const float>(planes_, format_.sample == AudioFormat::Sample::float32);
}
std::vector<int16_t*> PcmBuffer::int16ChannelData() {
    return pointers<int16_t>(planes_, format_.sample == AudioFormat::Sample::int16);
}
std::vector<const int16_t*> PcmBuffer::int16ChannelData() const {
    return pointers<const int16_t>(planes_, format_.sample == AudioFormat::Sample::int16);
}

float* PcmBuffer::floatPlane(std::size_t plane) {
    return planeOf<float>(planes_, plane, format_.sample == AudioFormat::Sample::float32);
}
const float* PcmBuffer::floatPlane(std::size_t plane) const {
    return planeOf<const float>(planes_, plane, format_.sample == AudioFormat::Sample::float32);
}
int16_t* PcmBuffer::int16Plane(std::size_t plane) {
    return planeOf<int16_t>(planes_, plane, format_.sample == AudioFormat::Sample::int16);
}
const int16_t* PcmBuffer::int16Plane(std::size_t plane) const {
    return planeOf<const int16_t>(planes_, plane, format_.sample == AudioFormat::Sample::int16);
}

// ---------------------------------------------------------------- converter

namespace {

// Reads samples of any supported layout as floats. It runs on the audio
// threads for every sample, so it takes each plane as it goes: a list of
// them would be an allocation per buffer.
class SampleReader {
public:
    explicit SampleReader(const PcmBuffer& b) : b_(b), f_(b.format()) {}
    float at(uint32_t channel, uint32_t frame) const {
        std::size_t plane = f_.interleaved ? 0 : channel;
        // Interleaved stereo, channel 1, frame 10 reads index 21 of plane 0; deinterleaved, index
        // 10 of plane 1.
        std::size_t index = f_.interleaved ? std::size_t(frame) * f_.channels + channel : frame;
        if (const float* floats = b_.floatPlane(plane))
            return floats[index];
        // int16 is scaled by 1/32768, so -32768 reads as -1.0; int32 samples match neither plane
        // and read as 0.
        if (const int16_t* ints = b_.int16Plane(plane))
            return ints[index] / 32768.0f;
        return 0.f;
    }

private:
    const PcmBuffer& b_;
    const AudioFormat& f_;
};

} // namespace

std::unique_ptr<FormatConverter> FormatConverter::make(const AudioFormat& from,
                                                       const AudioFormat& to) {
    // Zero rates or channels and any int32 side give no converter.
    if (from.sampleRate <= 0 || to.sampleRate <= 0 || from.channels == 0 || to.channels == 0 ||
        from.sample == AudioFormat::Sample::int32 || to.sample == AudioFormat::Sample::int32)
        return nullptr;
    std::unique_ptr<FormatConverter> c(new FormatConverter(from, to));
    if (from.sampleRate != to.sampleRate) {
        soxr_error_t error = nullptr;
        // Both sides are interleaved float32 with the output's channel count, since channels are
        // mapped before the rate changes.
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        c->soxr_ = soxr_create(from.sampleRate, to.sampleRate, to.channels, &error, &io, &quality,
                               nullptr);
        if (error)
            return nullptr;
    }
    return c;
}

FormatConverter::FormatConverter(AudioFormat from, AudioFormat to)
    : from_(from), to_(to), downmix_(from.channels < 3) {}

FormatConverter::~FormatConverter() {
    if (soxr_)
        soxr_delete(static_cast<soxr_t>(soxr_));
}

std::optional<std::string> FormatConverter::convert(const PcmBuffer& input, PcmBuffer& output) {
    // Formats must match exactly, rate and layout included.
    if (!(input.format() == from_) || !(output.format() == to_))
        return "buffer format does not match the converter";
    const uint32_t frames = input.frameLength();
    const uint32_t outChannels = to_.channels;
    const SampleReader in(input);
    // 1. Channels, interleaved float at the input rate.
    mixed_.resize(std::size_t(frames) * outChannels);
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < outChannels; ++c) {
            float v;
            // A mono output from stereo averages: 0.4 and 0.2 give 0.3.
            if (outChannels == 1 && downmix_ && from_.channels > 1) {
                v = 0;
                for (uint32_t k = 0; k < from_.channels; ++k)
                    v += in.at(k, i);
                v /= static_cast<float>(from_.channels);
            } else {
                // The channel map: the same channel where it exists, else the first.
                v = in.at(c < from_.channels && outChannels > 1 ? c : 0, i);
            }
            mixed_[std::size_t(i) * outChannels + c] = v;
        }
    }
    // 2. Rate.
    const float* source = mixed_.data();
    // Without the resampler the output frames are the input frames, one for one.
    std::size_t produced = frames;
    const uint32_t room = output.frameCapacity();
    if (soxr_) {
        resampled_.resize(std::size_t(room) * outChannels);
        std::size_t used = 0;
        produced = 0;
        // The output's capacity bounds what soxr writes into resampled_ in this call.
        soxr_error_t error = soxr_process(static_cast<soxr_t>(soxr_), mixed_.data(), frames, &used,
                                          resampled_.data(), room, &produced);
        if (error)
            return std::string("resampler: ") + error;
        source = resampled_.data();
    }
    // Without the resampler, frames beyond the output's capacity are not written.
    produced = std::min<std::size_t>(produced, room);
    // 3. Sample type and layout, a channel at a time: its plane is looked up
    // once.
    for (uint32_t c = 0; c < outChannels; ++c) {
        const std::size_t plane = to_.interleaved ? 0 : c;
        float* floats = output.floatPlane(plane);
        // Only one of the two is non-null, as make rejects int32.
        int16_t* ints = output.int16Plane(plane);
        for (std::size_t i = 0; i < produced; ++i) {
            const float v = source[i * outChannels + c];
            const std::size_t index = to_.interleaved ? i * outChannels + c : i;
            if (floats)
                floats[index] = v;
            else if (ints)
                ints[index] =
                    static_cast<int16_t>(std::lrint(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)));
        }
    }
    output.setFrameLength(static_cast<uint32_t>(produced));
    return std::nullopt;
}

// ---------------------------------------------------------------- files

std::unique_ptr<AudioFileReader> AudioFileReader::open(const std::string& path,
                                                       std::string& error) {
    struct stat st {};
    // A failing stat falls through, leaving sf_open to report the error.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = "is a directory";
        return nullptr;
    }
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        // With a null handle libsndfile reports the error from the last open.
        error = sf_strerror(nullptr);
        return nullptr;
    }
    if (info.channels <= 0 || info.samplerate <= 0) {
        sf_close(file);
        error = "no audio channels";
        return nullptr;
    }
    std::unique_ptr<AudioFileReader> reader(new AudioFileReader());
    reader->file_ = file;
    // The processing format is always float32 and deinterleaved whatever the file holds;
    // libsndfile converts the samples as it reads.
    reader->format_ = {AudioFormat::Sample::float32, static_cast<double>(info.samplerate),
                       static_cast<uint32_t>(info.channels), false};
    // The header's frame count, which the reading loop compares framePosition against.
    reader->length_ = info.frames;
    return reader;
}

AudioFileReader::~AudioFileReader() {
    if (file_)
        sf_close(static_cast<SNDFILE*>(file_));
}

std::optional<std::string> AudioFileReader::read(PcmBuffer& buffer, uint32_t frames) {
    // Clamped so that both the scratch and the buffer's planes have room for every frame read.
    frames = std::min(frames, buffer.frameCapacity());
    const uint32_t channels = format_.channels;
    interleaved_.resize(std::size_t(frames) * channels);
    sf_count_t got = sf_readf_float(static_cast<SNDFILE*>(file_), interleaved_.data(), frames);
    // Zero frames with no error set is the end of the file, not a failure.
    if (got < 0 || (got == 0 && sf_error(static_cast<SNDFILE*>(file_)) != SF_ERR_NO_ERROR))
        return std::string(sf_strerror(static_cast<SNDFILE*>(file_)));
    // The buffer must be in the processing format: float32, deinterleaved, with a plane per file
    // channel.
    auto planes = buffer.floatChannelData();
    for (sf_count_t i = 0; i < got; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            planes[c][i] = interleaved_[std::size_t(i) * channels + c];
    buffer.setFrameLength(static_cast<uint32_t>(got));
    position_ += got;
    if (got == 0)
        position_ = length_; // a file shorter than its header says: stop here
    return std::nullopt;
}

} // namespace zorva
