// varnek-encode: records a synthetic source or converts a media file
// through the library's C interface.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <cstdio>
#include <string>

#include "container.h"
#include "options.h"
#include "run.h"
#include "signals.h"

namespace {

using namespace varnek_encode;

int UsageError(const std::string& text) {
    std::fprintf(stderr, "varnek-encode: %s\nTry 'varnek-encode --help'.\n", text.c_str());
    return kExitUsage;
}

// An encoder name the user gave: known, of its medium, and one the
// container can hold. Empty when it is fine, else the usage error.
std::string CheckEncoder(const std::optional<std::string>& name, AVMediaType type, const Container* container) {
    if (!name) return std::string();
    const bool video = type == AVMEDIA_TYPE_VIDEO;
    const AVCodec* c = ResolveEncoder(*name, type);
    if (!c)
        return std::string("option ") + (video ? "--vcodec" : "--acodec") + ": unknown " + (video ? "video" : "audio") +
               " encoder '" + *name + "' (varnek-encode --encoders lists them)";
    if (container && container->format && !ContainerTakes(container->format, c))
        return std::string("option ") + (video ? "--vcodec" : "--acodec") + ": the " + container->name +
               " container cannot hold " + avcodec_get_name(c->id) + " (" + *name + ")";
    return std::string();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, &options, &error)) return UsageError(error);
    if (options.help) {
        std::fputs(UsageText(), stdout);
        return kExitOk;
    }
    if (options.list_encoders) {
        PrintEncoders();
        return kExitOk;
    }

    // Before any other thread, the library's included, so that all inherit
    // the blocked signals.
    SignalWatcher watcher(options.realtime && options.input.empty());

    // FFmpeg's warnings and errors are the user's to see; -q hides them
    // with the rest.
    av_log_set_level(options.quiet ? AV_LOG_QUIET : options.verbose ? AV_LOG_INFO : AV_LOG_WARNING);

    Container container;
    const bool known = ChooseContainer(options.output, &container, &error);
    // A preset names its own muxer; the library still needs an extension.
    if (!known && (!options.target || error.find("no extension") != std::string::npos)) {
        std::fprintf(stderr, "varnek-encode: %s\n", error.c_str());
        return kExitFailed;
    }
    const Container* checked = options.target ? nullptr : &container;
    for (const std::string& e : {CheckEncoder(options.vcodec, AVMEDIA_TYPE_VIDEO, checked),
                                 CheckEncoder(options.acodec, AVMEDIA_TYPE_AUDIO, checked)})
        if (!e.empty()) return UsageError(e);

    bool declined = false;
    // Without -o a replay run writes no main file.
    if (!ReplayOnly(options) && !CheckOutputPath(options.input, options.output, options.overwrite, &declined))
        return kExitFailed;

    return options.input.empty() ? RunSynthetic(options, container) : RunFile(options, container);
}
