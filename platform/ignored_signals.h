// Signals whose default action would end a collector run on the spot, and
// with it every line the run holds but has not written yet. Ignored, each
// turns into a failed call that the code already handles.
#pragma once

// Call before any other thread is started. Ignores SIGPIPE (a write to a
// closed pipe or socket then fails with EPIPE) and SIGXFSZ (a write beyond
// the file-size limit fails with EFBIG, which the activity logs treat as a
// full disk); with `hangup`, SIGHUP too (a console run outliving its
// terminal, or a `kill -HUP` from habit; a service run takes SIGHUP itself).
// 0, or the error number.
int ignored_signals_set(bool hangup);
