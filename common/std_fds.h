// Keeping the standard descriptors from being taken by a file the program opens.
#pragma once

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
/// file opened later becomes one: first in main, after setDiagProgram. False,
/// having said why, when it cannot; the program can then only end.
bool openStandardDescriptors();
