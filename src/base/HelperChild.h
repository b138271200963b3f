#ifndef SKYRELAY_BASE_HELPERCHILD_H
#define SKYRELAY_BASE_HELPERCHILD_H

// The helper program's side of RunBoundedHelper (BoundedHelper.h). Built without sanitizers into
// each helper program, since their shadow memory does not fit under an address-space limit.

namespace base {
namespace helper {

// Starts a helper: closes the descriptor it was started from, takes its name, reads its limits
// ("NAME CPU_SECONDS MEMORY_MIB ...": argc must be 3 + arguments), limits its CPU time and address
// space (no core file), and gives up every privilege (started by root it becomes nobody, with no
// supplementary groups; in any case it can gain none by exec), all before it reads its input. False
// when any step failed (said on standard error or as an "E" line): the helper must end then.
bool Begin(int argc, char** argv, const char* name, int arguments, const char* usage);

// One output line ('A' answer or 'E' error): control bytes become blanks, so a line stays a line.
void WriteLine(char kind, const char* text);

}  // namespace helper
}  // namespace base

#endif  // SKYRELAY_BASE_HELPERCHILD_H
