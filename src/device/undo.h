// The device's undo record, as the device's own sources use it (the public
// face is in device.h: part_keep_undo, part_close_restoring).
#pragma once

#include <cstdint>

struct part_dev;

// Saves what sectors [sector, sector + count) hold, except those saved
// already, before the device overwrites them.  True when every one of them is
// saved; false, with a line, when one could not be, and then nothing may be
// written.
bool undo_save(part_dev *dev, uint32_t sector, uint32_t count);

// Closes the image of a device that keeps an undo record and ends the
// record.  With put_back, every saved sector is first written back.  When the
// close itself fails, the image is opened once more and put back.  The
// journal is removed when nothing needs putting back or putting back
// succeeded; otherwise it is kept and a line names it.  Returns 0, or 3: with
// put_back when the image could not be put back, without it when the close
// failed.
int undo_close(part_dev *dev, bool put_back);
