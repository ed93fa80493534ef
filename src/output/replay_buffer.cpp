#include "output/replay_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "output/container_carry.h"
#include "platform/staged_file.h"
#include "varnek/varnek.h"

namespace varnek {

namespace {

// A link is followed, to where it points even when nothing is there yet:
// the replay goes where a plain open would write it, the link stays.
std::string Followed(std::string path) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::vector<char> to(PATH_MAX + 1);
        const ssize_t n = readlink(path.c_str(), to.data(), PATH_MAX);
        if (n <= 0) break;
        const std::string link(to.data(), static_cast<size_t>(n));
        const size_t slash = path.rfind('/');
        path = link[0] == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    }
    return path;
}

// Where a save writes until its file is complete: a staged file
// (platform/staged_file.h), linked in at the path only once it is whole and
// on the disk, so that a kill or a failure never leaves a cut replay there,
// and a file that was there stays until the new one replaces it. A path
// that names no regular file (a device, a pipe) is written as it is: there
// is no file to cut. 0 and what the muxer opens in *url, or an errno.
int OpenSaveTarget(const std::string& path, bool named, StagedFile* file, std::string* url) {
    const std::string target = Followed(path);
    struct stat st;
    if (stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode)) {
            *url = target;
            return 0;
        }
    }
    if (target.empty() || target.back() == '/') return EISDIR;
    const int err = file->Create(target, "partial", named);
    if (err == 0) *url = file->name();
    return err;
}

std::string Words(const char* what, int err) { return std::string(what) + strerror(err); }

std::string AvWords(int r) {
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(r, text, sizeof text);
    return text;
}

}  // namespace

ReplayBuffer::~ReplayBuffer() {
    for (StreamInfo& s : streams_) avcodec_parameters_free(&s.par);
}

void ReplayBuffer::Streams(const AVFormatContext* output) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (StreamInfo& s : streams_) avcodec_parameters_free(&s.par);
    streams_.clear();
    has_video_ = false;
    for (unsigned i = 0; i < output->nb_streams; ++i) {
        const AVStream* st = output->streams[i];
        StreamInfo info;
        info.par = avcodec_parameters_alloc();
        if (info.par && avcodec_parameters_copy(info.par, st->codecpar) < 0) avcodec_parameters_free(&info.par);
        info.time_base = st->time_base;
        info.video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        if (const AVDictionaryEntry* e = av_dict_get(st->metadata, "title", nullptr, 0)) info.title = e->value;
        if (const AVDictionaryEntry* e = av_dict_get(st->metadata, "language", nullptr, 0)) info.language = e->value;
        info.disposition = st->disposition;
        has_video_ = has_video_ || info.video;
        streams_.push_back(info);
    }
}

void ReplayBuffer::Add(const AVPacket* packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (packet->stream_index < 0 || static_cast<size_t>(packet->stream_index) >= streams_.size()) return;
    const StreamInfo& info = streams_[packet->stream_index];
    const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (ts == AV_NOPTS_VALUE) return;
    const bool starts_gop = !has_video_ || (info.video && (packet->flags & AV_PKT_FLAG_KEY));
    // No picture before the first key frame: a save could not decode it.
    if (gops_.empty() && !starts_gop && info.video) return;
    PacketPtr ref(av_packet_alloc());
    if (!ref || av_packet_ref(ref.get(), packet) < 0) return;
    Entry e;
    e.us = av_rescale_q(ts, info.time_base, AVRational{1, 1000000});
    e.video = info.video;
    e.packet = std::move(ref);
    if (gops_.empty() && !starts_gop) {
        // The sound may be written well ahead of the first picture (the
        // video encoder still holds it): it waits for that picture's GOP.
        bytes_ += e.packet->size;
        pending_bytes_ += e.packet->size;
        newest_us_ = std::max(newest_us_, e.us);
        early_audio_.push_back(std::move(e));
        while (!early_audio_.empty() && (newest_us_ - early_audio_.front().us > window_us_ || bytes_ > max_bytes_)) {
            bytes_ -= early_audio_.front().packet->size;
            pending_bytes_ -= early_audio_.front().packet->size;
            early_audio_.pop_front();
        }
        return;
    }
    if (starts_gop) {
        gops_.emplace_back();
        gops_.back().start_us = e.us;
        if (gops_.size() == 1) {
            // What the sound wrote ahead of the first picture, from its time on.
            for (Entry& early : early_audio_)
                if (early.us >= e.us) {
                    gops_.back().bytes += early.packet->size;
                    gops_.back().entries.push_back(std::move(early));
                }
            bytes_ -= pending_bytes_ - gops_.back().bytes;
            pending_bytes_ = 0;
            early_audio_.clear();
        }
    }
    Gop& gop = gops_.back();
    gop.bytes += packet->size;
    bytes_ += packet->size;
    newest_us_ = std::max(newest_us_, e.us);
    if (e.video) newest_video_us_ = std::max(newest_video_us_, e.us);
    gop.entries.push_back(std::move(e));
    TrimFront();
}

void ReplayBuffer::TrimFront() {
    // The front GOP goes once the next one alone covers the window, or while
    // the bytes are over the bound; the newest GOP always stays.
    // The window is counted in pictures: the sound may be written ahead of
    // them (a stream copy pushes it as fast as it is read), and a save ends
    // both media where the pictures end.
    const int64_t newest = has_video_ ? newest_video_us_ : newest_us_;
    while (gops_.size() > 1 && (newest - gops_[1].start_us >= window_us_ || bytes_ > max_bytes_)) {
        Gop& front = gops_.front();
        Gop& next = gops_[1];
        // Audio written before the next key frame but timed after it belongs
        // to the next GOP: the writers interleave by clock, not by GOP.
        std::vector<Entry> moved;
        for (Entry& e : front.entries) {
            if (!e.video && e.us >= next.start_us) {
                next.bytes += e.packet->size;
                front.bytes -= e.packet->size;
                moved.push_back(std::move(e));
            }
        }
        next.entries.insert(next.entries.begin(), std::make_move_iterator(moved.begin()),
                            std::make_move_iterator(moved.end()));
        bytes_ -= front.bytes;
        gops_.pop_front();
    }
}

ReplayHeld ReplayBuffer::Held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    ReplayHeld h;
    h.microseconds = gops_.empty() ? 0 : newest_us_ - gops_.front().start_us;
    h.bytes = bytes_;
    h.saves = saves_;
    h.failed_saves = failed_saves_;
    return h;
}

int32_t ReplayBuffer::Save(const std::string& path, std::string* why, const SaveFaults& faults) {
    // References only under the lock: the writers wait for no muxing.
    std::vector<PacketPtr> packets;
    std::vector<StreamInfo> streams;
    int64_t start_us = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const StreamInfo& s : streams_) {
            StreamInfo copy = s;
            copy.par = avcodec_parameters_alloc();
            if (!copy.par || !s.par || avcodec_parameters_copy(copy.par, s.par) < 0) {
                avcodec_parameters_free(&copy.par);
                for (StreamInfo& c : streams) avcodec_parameters_free(&c.par);
                ++failed_saves_;
                *why = "stream parameters not copied";
                return VARNEK_ERR_OUT_OF_MEMORY;
            }
            streams.push_back(copy);
        }
        if (!gops_.empty()) start_us = gops_.front().start_us;
        // Both media end where the one behind ends, and the sound starts at
        // the first picture, as a recording started there would have it:
        // each writer may stand ahead of the other (the video encoder holds
        // pictures back; the sound may wait for the video clock).
        int64_t end_us = INT64_MAX;
        if (has_video_) {
            int64_t video_end = INT64_MIN, audio_end = INT64_MIN;
            for (const Gop& g : gops_)
                for (const Entry& e : g.entries) {
                    const int64_t duration =
                        av_rescale_q(e.packet->duration, streams_[e.packet->stream_index].time_base, AVRational{1, 1000000});
                    int64_t& end = e.video ? video_end : audio_end;
                    end = std::max(end, e.us + duration);
                }
            end_us = audio_end == INT64_MIN ? video_end : std::min(video_end, audio_end);
        }
        bool video_cut = false;
        for (const Gop& g : gops_) {
            for (const Entry& e : g.entries) {
                if (!e.video && has_video_ && (e.us < start_us || e.us >= end_us)) continue;
                // Pictures end in decode order at the first one past the end:
                // what follows it may refer to it.
                if (e.video && (video_cut || e.us >= end_us)) {
                    video_cut = true;
                    continue;
                }
                PacketPtr ref(av_packet_alloc());
                if (!ref || av_packet_ref(ref.get(), e.packet.get()) < 0) continue;
                packets.push_back(std::move(ref));
            }
        }
    }
    struct FreeStreams {
        std::vector<StreamInfo>& s;
        ~FreeStreams() {
            for (StreamInfo& i : s) avcodec_parameters_free(&i.par);
        }
    } free_streams{streams};

    auto failed = [&](int32_t value, std::string words) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++failed_saves_;
        *why = std::move(words);
        return value;
    };
    if (packets.empty()) return failed(VARNEK_ERR_REPLAY_EMPTY, "nothing buffered yet");

    AVFormatContext* raw = nullptr;
    int r = avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str());
    OutputContextPtr oc(raw);
    if (r < 0 || !oc) return failed(VARNEK_ERR_REPLAY_PATH, "no container for \"" + path + "\"");
    for (const StreamInfo& s : streams) {
        // As the start decides: the muxers that cannot tell (MPEG-TS, MPEG-PS,
        // Ogg) answer for no codec, and some take codecs they write unreadably.
        if (!ContainerTakes(oc.get(), s.par->codec_type, s.par->codec_id, s.par->format, false))
            return failed(VARNEK_ERR_REPLAY_CODEC, std::string("the container ") + oc->oformat->name +
                                                       " cannot store " + avcodec_get_name(s.par->codec_id));
        AVStream* st = avformat_new_stream(oc.get(), nullptr);
        if (!st || avcodec_parameters_copy(st->codecpar, s.par) < 0)
            return failed(VARNEK_ERR_OUT_OF_MEMORY, "stream not created");
        st->codecpar->codec_tag = 0;  // the other container's own tag
        st->time_base = s.time_base;
        st->disposition = s.disposition;
        if ((!s.title.empty() && av_dict_set(&st->metadata, "title", s.title.c_str(), 0) < 0) ||
            (!s.language.empty() && av_dict_set(&st->metadata, "language", s.language.c_str(), 0) < 0))
            return failed(VARNEK_ERR_OUT_OF_MEMORY, "stream metadata not set");
    }
    StagedFile target;
    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
        std::string where;
        const int err = OpenSaveTarget(path, faults.named_temp, &target, &where);
        if (err != 0) return failed(VARNEK_ERR_REPLAY_PATH, "\"" + path + "\" not opened: " + strerror(err));
        // "file:" keeps a colon in a name from reading as a protocol. A muxer
        // that opens its file again (an index moved to the front) finds the
        // same one.
        const std::string url = "file:" + where;
        av_freep(&oc->url);
        oc->url = av_strdup(url.c_str());
        r = oc->url ? avio_open2(&oc->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr) : AVERROR(ENOMEM);
        if (r < 0) return failed(VARNEK_ERR_REPLAY_PATH, "\"" + path + "\" not opened: " + AvWords(r));
    }
    // Tests: a step that fails as a full disk would, or a kill there.
    auto stop_at = [&](SaveStep step) {
        if (faults.step != step) return false;
        if (faults.kill) target.Abandon();
        return true;
    };
    const auto stopped = [&] {
        return failed(VARNEK_ERR_REPLAY_WRITE, faults.kill ? "stopped as a kill would" : "failed for the test");
    };
    // The index goes to the front in a second pass over the file, read back
    // through the url above.
    AVDictionary* opts = nullptr;
    if (front_index_ && oc->oformat->priv_class &&
        av_opt_find(const_cast<AVClass**>(&oc->oformat->priv_class), "movflags", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
        av_dict_set(&opts, "movflags", "+faststart", 0);
    r = avformat_write_header(oc.get(), &opts);
    av_dict_free(&opts);
    if (r < 0) return failed(VARNEK_ERR_REPLAY_WRITE, "header not written: " + AvWords(r));
    if (stop_at(SaveStep::kHeader)) return stopped();

    // The first key frame's decode time becomes the file's zero, so that no
    // stamp is negative and the media keep their distance.
    int64_t zero_us = start_us;
    for (const PacketPtr& p : packets) {
        const StreamInfo& s = streams[p->stream_index];
        if (s.video && p->dts != AV_NOPTS_VALUE) {
            zero_us = std::min(zero_us, av_rescale_q(p->dts, s.time_base, AVRational{1, 1000000}));
            break;
        }
    }
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i == packets.size() / 2 && stop_at(SaveStep::kHalfPackets)) return stopped();
        PacketPtr& p = packets[i];
        const StreamInfo& s = streams[p->stream_index];
        const int64_t shift = av_rescale_q(zero_us, AVRational{1, 1000000}, s.time_base);
        if (p->pts != AV_NOPTS_VALUE) p->pts -= shift;
        if (p->dts != AV_NOPTS_VALUE) p->dts -= shift;
        av_packet_rescale_ts(p.get(), s.time_base, oc->streams[p->stream_index]->time_base);
        p->pos = -1;
        r = av_interleaved_write_frame(oc.get(), p.get());
        if (r < 0) return failed(VARNEK_ERR_REPLAY_WRITE, "packet not written: " + AvWords(r));
    }
    r = av_write_trailer(oc.get());
    if (r >= 0 && oc->pb) {
        avio_flush(oc->pb);
        if (oc->pb->error < 0) r = oc->pb->error;
    }
    if (r >= 0 && oc->pb) r = avio_closep(&oc->pb);
    if (r < 0) return failed(VARNEK_ERR_REPLAY_WRITE, "file not completed: " + AvWords(r));
    if (stop_at(SaveStep::kTrailer)) return stopped();
    // A path written as it is has no staged file to sync or to place.
    const bool staged = target.fd() >= 0;
    if (staged) {
        if (const int err = target.Sync())
            return failed(VARNEK_ERR_REPLAY_WRITE, "\"" + path + "\" " + Words("not flushed to the disk: ", err));
    }
    if (stop_at(SaveStep::kSynced)) return stopped();
    if (staged) {
        StagedFile::PlaceStep step = StagedFile::PlaceStep::kLink;
        if (const int err = target.Place(&step))
            return failed(VARNEK_ERR_REPLAY_WRITE,
                          "\"" + path + "\" " +
                              Words(step == StagedFile::PlaceStep::kLink ? "not linked: " : "not renamed: ", err));
    }
    if (stop_at(SaveStep::kLinked)) return stopped();
    // A failure here leaves the whole file at the path, which a power loss
    // may take back to what was there: not the save's failure.
    if (staged) (void)target.SyncFolder();
    std::lock_guard<std::mutex> lock(mutex_);
    ++saves_;
    return VARNEK_OK;
}

}  // namespace varnek
