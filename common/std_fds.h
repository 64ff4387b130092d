// Keeping the standard descriptors from being taken by a file the program opens.
#pragma once

/// Makes sure that descriptors 0, 1 and 2 are open, on /dev/null where one is
/// closed, so that no file that the program opens later becomes its input,
/// its output or its diagnostics. Call it first thing in main, before
/// anything else opens a descriptor, and after setDiagProgram. Returns false,
/// having said why on standard error, when /dev/null cannot be opened; the
/// caller can then only end.
bool openStandardDescriptors();
