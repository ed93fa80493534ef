// A stage's state with what it refers to, and no encoder instance: the
// configuration (the setters' copy and the snapshot the stage reads), an
// output file with nothing opened, the run's marks, its report and the pause
// state. For the tests of the stages' own functions and the benches that
// time them; everyone else reaches a stage through VideoPipeline or
// AudioPipeline. The members are named as the instance names its own.
#pragma once

#include "audio/audio_pipeline.h"
#include "base/run_report.h"
#include "base/run_signal.h"
#include "config/encoder_config.h"
#include "output/output_file.h"
#include "output/timeline.h"
#include "video/video_pipeline.h"

namespace varnek::test {

// What every lone stage refers to.
struct LoneParts {
    LoneParts() = default;
    LoneParts(const LoneParts&) = delete;
    LoneParts& operator=(const LoneParts&) = delete;

    EncoderConfig config;    // the setters' copy: the pushes read the frame rate from it
    EncoderConfig snapshot;  // what the stages read
    OutputFile output;
    RunMark stop{output.Changes()};
    RunMark running{output.Changes()};
    RunReport report;
    Timeline timeline;
};

struct LoneVideoStage : LoneParts {
    LoneVideoStage() { video.timeline = &timeline; }
    // Last, so that it goes first: it refers to everything above.
    VideoState video{snapshot, config, output, stop, running, report};
};

// Audio track 0's stage alone.
struct LoneAudioStage : LoneParts {
    LoneAudioStage() { audio.timeline = &timeline; }
    // Last, so that it goes first: it refers to everything above.
    AudioState audio{snapshot, config, output, stop, running, report};
};

// Both stages over the same parts, as an instance holds them: for the tests
// of one stage that watch what it reads of the other.
struct LoneStages : LoneVideoStage {
    LoneStages() { audio.timeline = &timeline; }
    AudioState audio{snapshot, config, output, stop, running, report};
};

}  // namespace varnek::test
