#include "internal/modules/voicemanagement/records.h"

// The records are plain values; this unit gives the library target something to hold and
// checks that the header stands on its own.
