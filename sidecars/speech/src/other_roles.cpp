#include "other_roles.hpp"

#include "frame_reader.hpp"

namespace speech {

void run_document_worker(InputStream& input, FrameWriter& writer) {
    const Body failure{{"message", "The document action could not be completed."}};
    auto read = read_request(input);
    if (!read) {
        (void)writer.send("error", "", failure);
        return;
    }
    if (!*read) return;
    (void)writer.send("error", (*read)->id(), failure);
}

void run_capture_worker(InputStream& input, FrameWriter& writer, bool encoder_only) {
    const Body failure{{"message", encoder_only
                                       ? "Audio encoding is not available in this version of Talvorin Speech."
                                       : "Audio capture is not available in this version of Talvorin Speech."}};
    for (;;) {
        auto read = read_request(input);
        if (!read || !*read) return;
        (void)writer.send("error", (*read)->id(), failure);
    }
}

}  // namespace speech
