/*
 * Looks up file owners, recognises the local system account, and adds a full-access entry for one
 * user to a security descriptor given as SDDL. A grant goes from text to a self-relative
 * descriptor, then to absolute form, where the DACL can be replaced, and back again to text. The
 * helpers hand system allocations to LocalMemory, so early returns release them. Each conversion
 * can fail, and its error goes to the caller.
 */
#include "platform/windows/windows_security.h"

#include <windows.h>
// After windows.h:
#include <accctrl.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/windows/local_memory.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace hl {
namespace {

// The parts a grant rewrites. The system ACL (the mandatory label) is left as it was, and is
// carried over as text: that also spares it a trip through the system's SDDL writer, which under
// Wine writes label entries that no parser reads back.
constexpr SECURITY_INFORMATION kRewrittenParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// The "S:..." part of an SDDL text, or nothing.
std::string_view systemAclPart(std::string_view sddl) {
  // Takes everything from the first "S:" to the end, as SDDL puts this part last:
  // "D:(A;;GA;;;SY)S:(ML;;NW;;;LW)" gives "S:(ML;;NW;;;LW)". The result is a view into the
  // caller's text.
  const size_t start = sddl.find("S:");
  return start == std::string_view::npos ? std::string_view() : sddl.substr(start);
}

Result<LocalMemory<void>> sidFromText(std::string_view text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(wideText(text).c_str(), &sid)) {
    return lastError("ConvertStringSidToSidW " + std::string(text));
  }
  return LocalMemory<void>(sid);
}

Result<std::string> sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return lastError("ConvertSidToStringSidW");
  // Takes the buffer over before the conversion, so it is released however the function is left.
  const LocalMemory<wchar_t> owned(text);
  return utf8Text(text);
}

Result<LocalMemory<void>> descriptorFromText(std::string_view sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wideText(sddl).c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return lastError("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  return LocalMemory<void>(descriptor);
}

// The owner, group and discretionary ACL of `descriptor` as SDDL.
Result<std::string> rewrittenText(PSECURITY_DESCRIPTOR descriptor) {
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                            kRewrittenParts, &text, nullptr)) {
    return lastError("ConvertSecurityDescriptorToStringSecurityDescriptorW");
  }
  const LocalMemory<wchar_t> owned(text);
  return utf8Text(text);
}

// A self-relative descriptor in absolute form: the descriptor and the four parts it points at.
struct AbsoluteDescriptor {
  // The descriptor holds pointers into the other four buffers, so all five must live together.
  // Moving the vectors keeps those addresses; the descriptor in a copy would still point into the
  // original.
  std::vector<uint8_t> descriptor, dacl, sacl, owner, group;
};

Result<AbsoluteDescriptor> makeAbsolute(PSECURITY_DESCRIPTOR selfRelative) {
  DWORD sizes[5] = {};
  // This call is meant to fail: without buffers it only fills in the sizes, in the order
  // descriptor, DACL, SACL, owner, group. Any error but ERROR_INSUFFICIENT_BUFFER is a real one.
  MakeAbsoluteSD(selfRelative, nullptr, &sizes[0], nullptr, &sizes[1], nullptr, &sizes[2], nullptr,
                 &sizes[3], nullptr, &sizes[4]);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return lastError("MakeAbsoluteSD");
  AbsoluteDescriptor absolute{std::vector<uint8_t>(sizes[0]), std::vector<uint8_t>(sizes[1]),
                              std::vector<uint8_t>(sizes[2]), std::vector<uint8_t>(sizes[3]),
                              std::vector<uint8_t>(sizes[4])};
  // A part the descriptor lacks has size 0 and is passed as a null pointer.
  auto at = [](std::vector<uint8_t>& bytes) { return bytes.empty() ? nullptr : bytes.data(); };
  if (!MakeAbsoluteSD(selfRelative, at(absolute.descriptor), &sizes[0],
                      reinterpret_cast<PACL>(at(absolute.dacl)), &sizes[1],
                      reinterpret_cast<PACL>(at(absolute.sacl)), &sizes[2], at(absolute.owner),
                      &sizes[3], at(absolute.group), &sizes[4])) {
    return lastError("MakeAbsoluteSD");
  }
  return absolute;
}

Result<std::vector<uint8_t>> makeSelfRelative(PSECURITY_DESCRIPTOR absolute) {
  DWORD size = 0;
  // Asks for the size first, as makeAbsolute does; the expected outcome is
  // ERROR_INSUFFICIENT_BUFFER.
  MakeSelfRelativeSD(absolute, nullptr, &size);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return lastError("MakeSelfRelativeSD");
  std::vector<uint8_t> selfRelative(size);
  if (!MakeSelfRelativeSD(absolute, selfRelative.data(), &size)) {
    return lastError("MakeSelfRelativeSD");
  }
  return selfRelative;
}

// The entry that lets `sid` do anything with the object, inherited by nothing.
EXPLICIT_ACCESS_W fullAccessFor(PSID sid) {
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = GENERIC_ALL;
  // Adds to what the user is already allowed, where SET_ACCESS would replace it.
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
  // With TRUSTEE_IS_SID this field carries the SID pointer, not a name. The entry does not own it,
  // so the SID must outlive the entry's use.
  entry.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  return entry;
}

}  // namespace

Result<std::string> WindowsSecurity::fileOwner(std::string_view path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring widePath = wideText(path);
  const DWORD status =
      GetNamedSecurityInfoW(widePath.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor);
  // This call returns its error code directly, so the status is used and not GetLastError.
  if (status != ERROR_SUCCESS) {
    return Error::wrap("GetNamedSecurityInfoW " + std::string(path), Error::system(status));
  }
  // The owner SID lies inside this descriptor and must be turned into text before the descriptor
  // is released.
  const LocalMemory<void> owned(descriptor);
  if (owner == nullptr) {
    return Error::wrap("the file has no owner", Error::system(ERROR_INVALID_SECURITY_DESCR));
  }
  return sidText(owner);
}

// Compares the binary SID, not its spelling: "S-1-5-18" gives true. Text that does not parse as a
// SID gives false, not an error.
bool WindowsSecurity::isLocalSystem(std::string_view sid) {
  auto binary = sidFromText(sid);
  return binary && IsWellKnownSid(binary->get(), WinLocalSystemSid);
}

Result<std::string> WindowsSecurity::grantAllToUser(std::string_view descriptor,
                                                    std::string_view sid) {
  auto user = sidFromText(sid);
  if (!user) return user.error();
  auto selfRelative = descriptorFromText(descriptor);
  if (!selfRelative) return selfRelative.error();
  // SetSecurityDescriptorDacl accepts only the absolute form, while the parsed text is
  // self-relative.
  auto absolute = makeAbsolute(selfRelative->get());
  if (!absolute) return absolute.error();
  PSECURITY_DESCRIPTOR absoluteDescriptor = absolute->descriptor.data();

  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL oldAcl = nullptr;
  if (!GetSecurityDescriptorDacl(absoluteDescriptor, &present, &oldAcl, &defaulted)) {
    return lastError("GetSecurityDescriptorDacl");
  }
  EXPLICIT_ACCESS_W entry = fullAccessFor(user->get());
  PACL newAcl = nullptr;
  // Builds a new list from the old entries plus this one and leaves the old list untouched. If the
  // descriptor has no DACL, the new list holds this entry alone.
  const DWORD status = SetEntriesInAclW(1, &entry, present ? oldAcl : nullptr, &newAcl);
  if (status != ERROR_SUCCESS) return Error::wrap("SetEntriesInAclW", Error::system(status));
  const LocalMemory<ACL> ownedAcl(newAcl);
  // Stores only the pointer to the new list, so ownedAcl has to stay alive until makeSelfRelative
  // has copied the list into one block.
  if (!SetSecurityDescriptorDacl(absoluteDescriptor, TRUE, newAcl, defaulted)) {
    return lastError("SetSecurityDescriptorDacl");
  }
  auto result = makeSelfRelative(absoluteDescriptor);
  if (!result) return result.error();
  auto text = rewrittenText(result->data());
  if (!text) return text.error();
  *text += systemAclPart(descriptor);
  // The pipe server parses it again: a text it cannot read must fail here, not there.
  if (auto check = descriptorFromText(*text); !check) return check.error();
  return text;
}

}  // namespace hl
