// Codec opening: stream specifiers, option routing, and what libx264 runs with.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/config_view.h"
#include "instance/encoder_instance.h"
#include "base/result.h"
#include "platform/system_info.h"
#include "setup/start_helpers.h"
#include "support/media_reader.h"

namespace varnek::test {
namespace {

// Checks how options travel from the instance's dictionary to an encoder. The lower tests call the
// specifier matcher and the option filter directly on in-memory contexts with made-up streams; the
// upper ones start real encodes and inspect the opened codec contexts or the settings x264 itself
// wrote into the stream. The filter builds on the matcher: a key may carry a specifier after a
// colon, and the filter returns a new dictionary for one stream, or null if nothing applies, which
// the caller has to free.
struct OutputDeleter {
    void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};

// An output context with streams of the given types (v, a, s, d) in order.
std::unique_ptr<AVFormatContext, OutputDeleter> OutputWith(const char* types) {
    AVFormatContext* oc = nullptr;
    // The file name only labels the context; allocating it opens no file, so nothing is left on
    // disk.
    avformat_alloc_output_context2(&oc, nullptr, "matroska", "x.mkv");
    for (const char* t = types; *t; ++t) {
        // Streams are numbered in order of creation, so a letter's position in the string is its
        // stream index.
        AVStream* st = avformat_new_stream(oc, nullptr);
        st->codecpar->codec_type = *t == 'v'   ? AVMEDIA_TYPE_VIDEO
                                   : *t == 'a' ? AVMEDIA_TYPE_AUDIO
                                   : *t == 's' ? AVMEDIA_TYPE_SUBTITLE
                                               : AVMEDIA_TYPE_DATA;
    }
    // Ownership passes to the caller here; freeing the context frees its streams too, so stream
    // pointers must not outlive it.
    return std::unique_ptr<AVFormatContext, OutputDeleter>(oc);
}

// Per stream of "vava": 'y' it names the stream, 'n' it does not, 'x' the
// specifier is invalid.
struct SpecCase {
    const char* specifier;
    // One character per stream, read by index, so it needs as many characters as the context has
    // streams.
    const char* matches;
};

// Every character other than y and n maps to invalid, so a typing mistake in a table row reads as
// x.
SpecifierMatch Expected(char c) {
    return c == 'y' ? SpecifierMatch::kYes : c == 'n' ? SpecifierMatch::kNo : SpecifierMatch::kInvalid;
}

TEST(StreamSpecifier, Table) {
    auto oc = OutputWith("vava");
    // Numbers follow C prefixes: 0x1 and 01 are stream 1, but 010 is octal 8 and names no stream.
    // After a type letter the number counts within that type: a:1 is the second audio stream,
    // index 3. An empty specifier names every stream, trailing text after a type letter is
    // ignored, and an index or program that does not exist is a plain no, not an error.
    const SpecCase cases[] = {
        {"1", "nynn"},   {"0x1", "nynn"},  {"01", "nynn"},  {"010", "nnnn"}, {"3", "nnny"},   {"", "yyyy"},
        {"a:0", "nynn"}, {"a:1", "nnny"},  {"a:2", "nnnn"}, {"a:-1", "nnnn"}, {"v", "ynyn"},  {"vx", "ynyn"},
        {"v:1", "nnyn"}, {"s", "nnnn"},    {"p:0", "nnnn"}, {"p:1:0", "nnnn"}, {"p", "xxxx"}, {"x", "xxxx"},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(MatchStreamSpecifier(oc.get(), oc->streams[i], c.specifier), Expected(c.matches[i]))
                << "'" << c.specifier << "' on stream " << i;
    }
}

TEST(StreamSpecifier, ProgramsOfTheContext) {
    auto oc = OutputWith("vav");
    AVProgram* p = av_new_program(oc.get(), 7);
    // Stream 2 is added before stream 1, so the program's list is {2, 1}. The number after the
    // program id is a position in that list: p:7:1 is stream 1, and p:7:2 is past the end and does
    // not match even stream 2.
    av_program_add_stream_index(oc.get(), 7, 2);
    av_program_add_stream_index(oc.get(), 7, 1);
    ASSERT_NE(p, nullptr);
    const struct {
        int stream;
        const char* specifier;
        SpecifierMatch match;
    } cases[] = {
        {2, "p:7", SpecifierMatch::kYes},   {0, "p:7", SpecifierMatch::kNo},   {1, "p:7:1", SpecifierMatch::kYes},
        {2, "p:7:1", SpecifierMatch::kNo},  {2, "p:7:2", SpecifierMatch::kNo}, {2, "p:8", SpecifierMatch::kNo},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchStreamSpecifier(oc.get(), oc->streams[c.stream], c.specifier), c.match)
            << "'" << c.specifier << "' on stream " << c.stream;
}

// The entries are copied into a new dictionary that the caller must free. With an empty map the
// result is null, which is FFmpeg's empty dictionary.
AVDictionary* Dict(const std::map<std::string, std::string>& m) {
    AVDictionary* d = nullptr;
    for (const auto& kv : m) av_dict_set(&d, kv.first.c_str(), kv.second.c_str(), 0);
    return d;
}

TEST(FilterOptions, RoutesByTypeSpecifierAndPrivateClass) {
    auto oc = OutputWith("va");
    // One entry for each route: b:v and b:a go by specifier and lose it; vg and aar lose a leading
    // type letter to become g and ar; preset is known only to libx264's private options; threads
    // and strict suit both encoders; packetsize, muxrate and gop are options of neither and drop
    // out.
    AVDictionary* opts = Dict({{"b:v", "111000"},
                               {"b:a", "22000"},
                               {"preset", "fast"},
                               {"vg", "12"},
                               {"aar", "22050"},
                               {"threads", "3"},
                               {"packetsize", "2324"},
                               {"muxrate", "1411200"},
                               {"gop", "15"},
                               {"strict", "-2"}});
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    // Both encoders must be present in the linked FFmpeg; a null codec would make the comparisons
    // below meaningless.
    ASSERT_TRUE(x264 && aac);
    AVDictionary* v = FilterCodecOptions(opts, x264, oc.get(), oc->streams[0]);
    AVDictionary* a = FilterCodecOptions(opts, aac, oc.get(), oc->streams[1]);
    EXPECT_EQ(OptionsOf(v), (Options{{"b", "111000"}, {"preset", "fast"}, {"g", "12"}, {"threads", "3"},
                                     {"strict", "-2"}}));
    EXPECT_EQ(OptionsOf(a), (Options{{"b", "22000"}, {"ar", "22050"}, {"threads", "3"}, {"strict", "-2"}}));
    // The dictionary itself is only read.
    EXPECT_EQ(av_dict_count(opts), 10);
    // The key still has its specifier, so the filter stripped it in its result and not in the
    // source.
    EXPECT_NE(av_dict_get(opts, "b:v", nullptr, 0), nullptr);
    av_dict_free(&v);
    av_dict_free(&a);

    // A wrongly placed specifier drops everything for every stream; nothing
    // applying at all gives null too.
    av_dict_set(&opts, "b:x", "1", 0);
    // x is no valid specifier, so even entries that fitted a moment ago, such as threads, are
    // withheld.
    EXPECT_EQ(FilterCodecOptions(opts, x264, oc.get(), oc->streams[0]), nullptr);
    EXPECT_EQ(FilterCodecOptions(opts, aac, oc.get(), oc->streams[1]), nullptr);
    av_dict_free(&opts);
    opts = Dict({{"gop", "15"}, {"b:a", "1"}});
    // gop is no encoder option and b:a names another stream type, so nothing is left for stream 0.
    EXPECT_EQ(FilterCodecOptions(opts, x264, oc.get(), oc->streams[0]), nullptr);
    EXPECT_EQ(FilterCodecOptions(opts, nullptr, oc.get(), oc->streams[0]), nullptr);
    av_dict_free(&opts);
}

TEST(FilterOptions, X264SetIsTranslatedForFfmpeg51) {
    VarnekHandle h = apiEncoderCreate();
    EncoderInstance* inst = FromHandle(h);
    // Fills the dictionary directly, without an encode start, so the entries come from this call
    // and the instance's creation.
    SetX264Options(inst);
    auto oc = OutputWith("v");
    AVDictionary* v = FilterCodecOptions(inst->snapshot.codec_opts.get(), avcodec_find_encoder_by_name("libx264"),
                                         oc.get(), oc->streams[0]);
    const Options o = OptionsOf(v);
    // at() throws for a missing key, so a dropped option fails the test and does not pass as an
    // empty value.
    EXPECT_EQ(o.at("coder"), "cavlc");
    EXPECT_EQ(o.at("partitions"), "none");
    EXPECT_EQ(o.at("motion-est"), "dia");
    EXPECT_EQ(o.at("weightp"), "none");
    EXPECT_EQ(o.at("direct-pred"), "spatial");
    EXPECT_EQ(o.at("aq-mode"), "none");
    EXPECT_EQ(o.at("b-pyramid"), "none");
    EXPECT_EQ(o.at("x264-params"), "no-deblock=1");
    // The old names must be gone, not kept beside their translations.
    EXPECT_EQ(o.count("me_method") + o.count("wpredp"), 0u);
    // The exact count catches entries that the checks above do not name; it has to change together
    // with the x264 set.
    EXPECT_EQ(o.size(), 30u);
    av_dict_free(&v);
    // Another encoder gets the literal entries it knows, untranslated.
    AVDictionary* m = FilterCodecOptions(inst->snapshot.codec_opts.get(), avcodec_find_encoder_by_name("mpeg4"),
                                         oc.get(), oc->streams[0]);
    EXPECT_EQ(OptionsOf(m).count("partitions"), 0u);
    EXPECT_EQ(OptionsOf(m).at("flags"), "-loop");
    av_dict_free(&m);
    apiEncoderClose(h);
}

// x264 writes its effective settings into an SEI user-data NAL of the first
// packet ("x264 - core ... options: cabac=0 ref=1 ...").
std::map<std::string, std::string> X264Settings(const AVPacket* pkt) {
    // Returns the settings as key and value text, or an empty map if the marker is not in the
    // packet.
    std::map<std::string, std::string> out;
    // Built with an explicit length, because packet data contains zero bytes that would end a C
    // string early.
    const std::string data(reinterpret_cast<const char*>(pkt->data), pkt->size);
    size_t at = data.find("options: ");
    if (at == std::string::npos) return out;
    // The marker is 9 characters long and the text runs up to the next zero byte. If there is
    // none, the count is huge and substr stops at the end of the data.
    const std::string text = data.substr(at + 9, data.find('\0', at) - at - 9);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(pos, end - pos);
        // Items without an equals sign are skipped. From "cabac=0 ref=1" the loop stores cabac as
        // 0 and ref as 1.
        const size_t eq = item.find('=');
        if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
        pos = end + 1;
    }
    return out;
}

TEST(OpenCodec, Libx264RunsWithTheIntendedTuning) {
    TempDir dir;
    const std::string path = dir.File("x.mp4");
    VarnekHandle h = apiEncoderCreate();
    ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
    ASSERT_EQ(apiEncoderSetImageSize(h, 320, 240), 1);
    ASSERT_EQ(apiEncoderSetFps(h, 25.0), 1);
    ASSERT_EQ(apiEncoderSetVideoBitrate(h, 300), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    FeedFrames(FromHandle(h), 3, 0);
    ASSERT_EQ(apiEncoderClose(h), 1);

    // The container is read back after the close, so these are the packets as stored and not as
    // the encoder handed them out.
    std::vector<PacketPtr> packets = ReadAllPackets(path);
    ASSERT_FALSE(packets.empty());
    // Not const, because operator[] is used below; a missing key yields an empty string and so
    // fails its comparison.
    auto s = X264Settings(packets[0].get());
    ASSERT_FALSE(s.empty()) << "no x264 SEI in the first packet";
    EXPECT_EQ(s["cabac"], "0");
    EXPECT_EQ(s["ref"], "1");
    // The leading 0 means that the deblocking filter is off, the effect of the no-deblock entry in
    // x264-params.
    EXPECT_EQ(s["deblock"], "0:0:0");
    EXPECT_EQ(s["analyse"], "0x1:0");
    EXPECT_EQ(s["me"], "dia");
    EXPECT_EQ(s["subme"], "0");
    EXPECT_EQ(s["me_range"], "16");
    EXPECT_EQ(s["mixed_ref"], "0");
    EXPECT_EQ(s["trellis"], "0");
    EXPECT_EQ(s["8x8dct"], "0");
    EXPECT_EQ(s["fast_pskip"], "1");
    EXPECT_EQ(s["bframes"], "0");
    EXPECT_EQ(s["weightp"], "0");
    EXPECT_EQ(s["scenecut"], "0");
    EXPECT_EQ(s["mbtree"], "0");
    EXPECT_EQ(s["aq"], "0");
    EXPECT_EQ(s["qpmin"], "0");
    EXPECT_EQ(s["qpmax"], "69");
    EXPECT_EQ(s["qpstep"], "4");
    EXPECT_EQ(s["ip_ratio"], "1.41");
    // Equal to the 25 fps set above.
    EXPECT_EQ(s["keyint"], "25");
    // Depends on the machine, so it is compared with the count the platform code reports and not
    // with a fixed number.
    EXPECT_EQ(s["threads"], std::to_string(GetCpuCount()));
    EXPECT_EQ(s["rc"], "abr");
    // x264 reports kbit/s, the same unit the setter takes, so 300 appears unchanged.
    EXPECT_EQ(s["bitrate"], "300");
}

TEST(OpenCodec, BitRatesReachOnlyTheirOwnEncoder) {
    TempDir dir;
    VarnekHandle h = apiEncoderCreate();
    ASSERT_EQ(apiEncoderSetOutputPath(h, dir.File("r.mkv").c_str()), 1);
    ASSERT_EQ(apiEncoderSetImageSize(h, 320, 240), 1);
    ASSERT_EQ(apiEncoderSetVideoCodec(h, "mpeg4"), 1);
    ASSERT_EQ(apiEncoderSetVideoBitrate(h, 700), 1);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
    ASSERT_EQ(apiEncoderSetAudioCodec(h, "mp2"), 1);
    ASSERT_EQ(apiEncoderSetAudioBitrate(h, 192), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    EncoderInstance* inst = FromHandle(h);
    // Video is stream 0 and audio is stream 1 in this file.
    const StreamEncoder* v = FindStreamEncoder(inst, 0);
    const StreamEncoder* a = FindStreamEncoder(inst, 1);
    ASSERT_TRUE(v && a);
    EXPECT_EQ(v->codec_name, "mpeg4");
    EXPECT_EQ(a->codec_name, "mp2");
    // The setters take kbit/s and the contexts hold bit/s: 700 becomes 700000 and 192 becomes
    // 192000. Different values make a mix-up between the two encoders visible.
    EXPECT_EQ(v->ctx->bit_rate, 700000);
    EXPECT_EQ(a->ctx->bit_rate, 192000);
    EXPECT_EQ(v->ctx->gop_size, 8);
    // The stream parameters are the opened encoder's.
    EXPECT_EQ(inst->output.ctx()->streams[0]->codecpar->bit_rate, 700000);
    EXPECT_GT(inst->output.ctx()->streams[0]->codecpar->extradata_size, 0);  // mkv wants global headers
    EXPECT_EQ(apiEncoderClose(h), 1);
}

TEST(OpenCodec, QualityBasedAudioSetsNoBitrate) {
    TempDir dir;
    VarnekHandle h = apiEncoderCreate();
    ASSERT_EQ(apiEncoderSetOutputPath(h, dir.File("q.mp3").c_str()), 1);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
    ASSERT_EQ(apiEncoderSetAudioCodec(h, "mp3"), 1);
    ASSERT_EQ(apiEncoderMp3VbrQuality(h, 2), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    EncoderInstance* inst = FromHandle(h);
    // The entry has to be absent, so that no audio bit rate competes with the quality setting.
    EXPECT_EQ(av_dict_get(inst->snapshot.codec_opts.get(), "b:a", nullptr, 0), nullptr);
    // Without video the audio stream takes index 0.
    const StreamEncoder* a = FindStreamEncoder(inst, 0);
    // FFmpeg scales a quality by FF_QP2LAMBDA, which is 118, so quality 2 becomes 2 * 118 = 236.
    // The flag checked next is what makes the encoder use this value.
    EXPECT_EQ(a->ctx->global_quality, 236);
    EXPECT_TRUE(a->ctx->flags & AV_CODEC_FLAG_QSCALE);
    EXPECT_EQ(apiEncoderClose(h), 1);
}

}  // namespace
}  // namespace varnek::test
