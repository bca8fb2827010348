// Any bytes as the text of a run's record (what a kill, a full disk or
// another user may leave at "<file>.commit"): the reader either refuses it
// or gives a record whose text, written again, reads back to the same
// record, with absolute paths and no negative number.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "toolkit/run_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    run_record record;
    if (run_record_parse(text, record) != 0) {
        return 0;
    }
    const std::string again = run_record_text(record);
    run_record back;
    if (run_record_parse(again, back) != 0 || run_record_text(back) != again) {
        abort();
    }
    for (const run_record_file& f : record.files) {
        if (f.path.empty() || f.path[0] != '/' || f.number < 0) {
            abort();
        }
    }
    for (int64_t n : record.step) {
        if (n < 0) {
            abort();
        }
    }
    return 0;
}
