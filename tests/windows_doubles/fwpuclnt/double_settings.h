// What a test tells the fwpuclnt.dll stand-in through its environment: where to write its record
// and its state, and which calls to fail.
#pragma once

namespace fwpuclnt_double {

// A file that every call appends its line to.
inline constexpr wchar_t kRecordVariable[] = L"FWPUCLNT_DOUBLE_RECORD";
// A file rewritten after every call with the engine's state: its sessions and committed objects,
// then "memory outstanding=N".
inline constexpr wchar_t kStateVariable[] = L"FWPUCLNT_DOUBLE_STATE";
// "Function:nth:code" entries separated by ';': the nth call of Function fails with code.
inline constexpr wchar_t kFaultsVariable[] = L"FWPUCLNT_DOUBLE_FAULTS";

}  // namespace fwpuclnt_double
