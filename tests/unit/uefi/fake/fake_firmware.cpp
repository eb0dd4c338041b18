// The fake firmware's services. Each one is a plain function in the table
// slot the stub calls through; it finds the one live FakeFirmware, records
// the call, applies the test's script and otherwise models the firmware.
#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "tests/unit/uefi/fake/fake_image_words.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "uefi/firmware/efi_guids.hpp"
#include "uefi/stub_globals.hpp"

namespace fake {
namespace {

// Set by the constructor and cleared by the destructor. Table functions get no pointer to the
// fake, so this is how active() finds it.
FakeFirmware* active_firmware = nullptr;

// New pool memory is filled with the first value and released memory with the second, so code that
// counts on zeroed pool meets nonzero bytes.
constexpr u8 fresh_pool_fill = 0xa5;
constexpr u8 freed_pool_fill = 0xdd;

// Calls are logged as u64 values; going through uintptr_t keeps a 32-bit pointer from being
// sign-extended.
u64 arg(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// Slot names, in table order after the 24-byte header.
constexpr const char* boot_slot_names[] = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool",
    "FreePool", "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent",
    "CheckEvent", "InstallProtocolInterface", "ReinstallProtocolInterface",
    "UninstallProtocolInterface", "HandleProtocol", "Reserved", "RegisterProtocolNotify",
    "LocateHandle", "LocateDevicePath", "InstallConfigurationTable", "LoadImage", "StartImage",
    "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
    "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol",
    "CloseProtocol", "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer",
    "LocateProtocol", "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces",
    "CalculateCrc32", "CopyMem", "SetMem", "CreateEventEx"};
constexpr const char* runtime_slot_names[] = {
    "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap",
    "ConvertPointer", "GetVariable", "GetNextVariableName", "SetVariable",
    "GetNextHighMonotonicCount", "ResetSystem", "UpdateCapsule", "QueryCapsuleCapabilities",
    "QueryVariableInfo"};
// This table has no EFI_TABLE_HEADER, so name 0 belongs to the very start of the struct.
constexpr const char* con_out_slot_names[] = {"Reset", "OutputString", "TestString",
                                              "QueryMode", "SetMode", "SetAttribute",
                                              "ClearScreen", "SetCursorPosition", "EnableCursor"};
constexpr size_t boot_slots = sizeof(boot_slot_names) / sizeof(boot_slot_names[0]);
constexpr size_t runtime_slots = sizeof(runtime_slot_names) / sizeof(runtime_slot_names[0]);
constexpr size_t con_out_slots = sizeof(con_out_slot_names) / sizeof(con_out_slot_names[0]);
// A name missing from or added to the list breaks the build here: with 4-byte pointers, 44 names
// and the 24-byte header make 200 bytes. Two names swapped would pass, so the order still has to
// be kept by hand.
static_assert(boot_slots * sizeof(void*) + sizeof(EFI_TABLE_HEADER) == sizeof(EFI_BOOT_SERVICES));
static_assert(runtime_slots * sizeof(void*) + sizeof(EFI_TABLE_HEADER) ==
              sizeof(EFI_RUNTIME_SERVICES));

using AnySlot = EFI_STATUS (*)();

// A slot the fake does not model. The stub must never call one: the call is
// recorded and fails the test. (The slot's real type differs; under AAPCS a
// call through it reaches this function with its arguments ignored.)
template <const char* const* Names, size_t Slot>
EFI_STATUS unexpected_slot() {
  // Each slot has its own instance of this template, which is how the function knows the name
  // although the call itself carries no hint of it.
  FakeFirmware::active().record_unexpected(Names[Slot]);
  return EFI_UNSUPPORTED;
}

// Makes one handler per index and copies them over the slots as raw bytes, because the slots have
// differing function pointer types. The table must have room for sizeof...(Slots) pointers from
// first_slot on.
template <const char* const* Names, size_t... Slots>
void fill_unexpected(void* first_slot, std::index_sequence<Slots...>) {
  AnySlot handlers[] = {&unexpected_slot<Names, Slots>...};
  memcpy(first_slot, handlers, sizeof(handlers));
}

void* slots_after_header(void* table) { return static_cast<u8*>(table) + sizeof(EFI_TABLE_HEADER); }

// Walks the nodes, each made of a type byte, a subtype byte and a 16-bit little-endian length that
// includes this 4-byte header. A 12-byte node followed by the end node gives 12; a path that is
// only an end node gives 0.
size_t device_path_bytes_before_end(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const u8* p = reinterpret_cast<const u8*>(path);
  size_t total = 0;
  for (;;) {
    // Put together from single bytes, since a node may start at an odd address.
    u16 length = static_cast<u16>(p[total + 2] | (p[total + 3] << 8));
    if (p[total] == END_DEVICE_PATH_TYPE) return total;
    // A length of 0 would keep the walk on the same node forever.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return total;  // malformed: stop here
    total += length;
  }
}

}  // namespace

const char* service_name(Service service) {
  // There is no default label, so the compiler can warn when a new Service has no name here. The
  // "?" below is for values outside the enum.
  switch (service) {
    case Service::AllocatePages: return "AllocatePages";
    case Service::FreePages: return "FreePages";
    case Service::GetMemoryMap: return "GetMemoryMap";
    case Service::AllocatePool: return "AllocatePool";
    case Service::FreePool: return "FreePool";
    case Service::CreateEvent: return "CreateEvent";
    case Service::SetTimer: return "SetTimer";
    case Service::WaitForEvent: return "WaitForEvent";
    case Service::CloseEvent: return "CloseEvent";
    case Service::HandleProtocol: return "HandleProtocol";
    case Service::LocateHandle: return "LocateHandle";
    case Service::LocateDevicePath: return "LocateDevicePath";
    case Service::InstallConfigurationTable: return "InstallConfigurationTable";
    case Service::ExitBootServices: return "ExitBootServices";
    case Service::Stall: return "Stall";
    case Service::DisconnectController: return "DisconnectController";
    case Service::LocateProtocol: return "LocateProtocol";
    case Service::GetVariable: return "GetVariable";
    case Service::SetVirtualAddressMap: return "SetVirtualAddressMap";
    case Service::OutputString: return "OutputString";
    case Service::ReadKeyStroke: return "ReadKeyStroke";
    case Service::QueryMode: return "QueryMode";
    case Service::SetMode: return "SetMode";
    case Service::OpenVolume: return "OpenVolume";
    case Service::FileOpen: return "FileOpen";
    case Service::FileClose: return "FileClose";
    case Service::FileRead: return "FileRead";
    case Service::FileGetInfo: return "FileGetInfo";
    case Service::LoadFile: return "LoadFile";
    case Service::GetRNG: return "GetRNG";
    case Service::PciRead: return "PciRead";
    case Service::PciWrite: return "PciWrite";
    case Service::PciGetLocation: return "PciGetLocation";
    case Service::GetEventLog: return "GetEventLog";
    case Service::Unexpected: return "Unexpected";
  }
  return "?";
}

// The functions in the table slots.
struct FakeFirmware::Services {
  static EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                  EFI_PHYSICAL_ADDRESS* memory) {
    FakeFirmware& fw = active();
    // Logging and the script come before the model: a scripted failure leaves through this return
    // with memory_ untouched. The address at *memory is logged as it stood on entry, before
    // allocate() can change it.
    if (auto s = fw.enter(Service::AllocatePages,
                          {type, memory_type, pages, arg(memory), memory ? *memory : 0}))
      return *s;
    EFI_STATUS status = fw.memory_.allocate(type, memory_type, pages, memory);
    // A refused request is not reported as a change of the map.
    if (status == EFI_SUCCESS) fw.map_changed();
    return status;
  }

  static EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::FreePages, {memory, pages})) return *s;
    EFI_STATUS status = fw.memory_.free(memory, pages);
    if (status == EFI_SUCCESS) fw.map_changed();
    return status;
  }

  static EFI_STATUS GetMemoryMap(UINTN* memory_map_size, EFI_MEMORY_DESCRIPTOR* memory_map,
                                 UINTN* map_key, UINTN* descriptor_size, u32* descriptor_version) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::GetMemoryMap,
                          {arg(memory_map_size), memory_map_size ? *memory_map_size : 0,
                           arg(memory_map), arg(map_key), arg(descriptor_size),
                           arg(descriptor_version)}))
      return *s;
    // Must follow enter(), which counts the call. Fetches that the script answered with an error
    // have already returned, but they still count towards the limit.
    if (auto s = fw.runaway_map_fetch()) return *s;
    return fw.memory_.get_map(memory_map_size, memory_map, fw.map_key_, map_key, descriptor_size,
                              descriptor_version);
  }

  static EFI_STATUS AllocatePool(EFI_MEMORY_TYPE pool_type, UINTN size, void** buffer) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::AllocatePool, {pool_type, size, arg(buffer)})) return *s;
    if (!buffer) return EFI_INVALID_PARAMETER;
    *buffer = fw.allocate_for_caller(static_cast<u32>(size), pool_type);
    return EFI_SUCCESS;
  }

  static EFI_STATUS FreePool(void* buffer) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::FreePool, {arg(buffer)})) return *s;
    // Only the exact start address of a live block matches. A second FreePool of the same block
    // finds nothing, because the first one erased it, and fails the test without reaching
    // delete[].
    auto it = std::find_if(fw.pool_.begin(), fw.pool_.end(),
                           [&](const PoolBlock& b) { return b.address == buffer; });
    if (it == fw.pool_.end()) {
      ADD_FAILURE() << "FreePool of a block that is not allocated: " << buffer;
      return EFI_INVALID_PARAMETER;
    }
    u8* block = static_cast<u8*>(it->address);
    // Hooks set with before() have already run inside enter(), so they still see the block's own
    // bytes; from here on they are gone. A block of size 0 owns one byte, as allocate_for_caller()
    // made it.
    memset(block, freed_pool_fill, it->size == 0 ? 1 : it->size);
    delete[] block;
    fw.pool_.erase(it);
    fw.map_changed();
    return EFI_SUCCESS;
  }

  static EFI_STATUS CreateEvent(u32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                                void* notify_context, EFI_EVENT* event) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::CreateEvent, {type, notify_tpl,
                                                 arg(reinterpret_cast<void*>(notify_function)),
                                                 arg(notify_context), arg(event)}))
      return *s;
    if (!event) return EFI_INVALID_PARAMETER;
    // The element's address serves as the event handle and find_event() compares addresses, so
    // events_ has to keep its elements in place while it grows.
    fw.events_.push_back(Event{type});
    *event = &fw.events_.back();
    return EFI_SUCCESS;
  }

  static EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, u64 trigger_time) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::SetTimer, {arg(event), type, trigger_time})) return *s;
    Event* e = fw.find_event(event);
    if (!e) return EFI_INVALID_PARAMETER;
    // Setting a timer only notes it. No time passes in the fake, and an armed timer counts as
    // expired at the next WaitForEvent, whatever its trigger time. It stays armed until it is
    // cancelled or its event is closed.
    e->timer_set = type != TimerCancel;
    e->timer_type = type;
    e->trigger_time = trigger_time;
    return EFI_SUCCESS;
  }

  // Without a script the wait ends with the key event when a key is queued,
  // else with the first armed timer; with neither it would never end.
  static EFI_STATUS WaitForEvent(UINTN number_of_events, EFI_EVENT* event, UINTN* index) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::WaitForEvent, {number_of_events, arg(event), arg(index)}))
      return *s;
    if (!event || !index || number_of_events == 0) return EFI_INVALID_PARAMETER;
    // Keys are looked for in a pass of their own, so a queued key wins over a timer that stands
    // earlier in the array: for {timer, key} the index is 1 with a key queued and 0 without. The
    // key stays queued until ReadKeyStroke takes it.
    for (UINTN i = 0; i < number_of_events; ++i) {
      if (event[i] == &fw.wait_for_key_ && !fw.keys_.empty()) {
        *index = i;
        return EFI_SUCCESS;
      }
    }
    for (UINTN i = 0; i < number_of_events; ++i) {
      // The key event is a member and not in events_, so find_event() would report it as an event
      // never created.
      if (event[i] == &fw.wait_for_key_) continue;
      Event* e = fw.find_event(event[i]);
      if (e && e->timer_set) {
        *index = i;
        return EFI_SUCCESS;
      }
    }
    // Returning an error here lets the test fail instead of hanging.
    ADD_FAILURE() << "WaitForEvent would wait forever: no key queued and no timer armed";
    return EFI_INVALID_PARAMETER;
  }

  static EFI_STATUS CloseEvent(EFI_EVENT event) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::CloseEvent, {arg(event)})) return *s;
    Event* e = fw.find_event(event);
    if (!e) return EFI_INVALID_PARAMETER;
    // The entry stays in the list, marked closed, so that find_event() can tell a use after
    // closing from an unknown event.
    e->open = false;
    return EFI_SUCCESS;
  }

  static EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::HandleProtocol, {arg(handle), arg(protocol), arg(interface)}))
      return *s;
    Handle* h = fw.find_handle(handle);
    // Wrong arguments fail the test, whereas a known handle that lacks the protocol is an ordinary
    // case and just gets EFI_UNSUPPORTED at the end.
    if (!h || !protocol || !interface) {
      ADD_FAILURE() << "HandleProtocol with an unknown handle or a null argument";
      return EFI_INVALID_PARAMETER;
    }
    for (auto& [guid, iface] : h->protocols) {
      if (guid == *protocol) {
        *interface = iface;
        return EFI_SUCCESS;
      }
    }
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol,
                                 void* search_key, UINTN* buffer_size, EFI_HANDLE* buffer) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::LocateHandle,
                          {search_type, arg(protocol), arg(search_key), arg(buffer_size),
                           buffer_size ? *buffer_size : 0, arg(buffer)}))
      return *s;
    if (search_type != ByProtocol || !protocol || !buffer_size) {
      ADD_FAILURE() << "LocateHandle: the fake models ByProtocol searches only";
      return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_HANDLE> found;
    for (Handle& h : fw.handles_)
      for (auto& entry : h.protocols)
        if (entry.first == *protocol) {
          found.push_back(&h);
          // A handle is listed once even when the same protocol was installed on it twice.
          break;
        }
    if (found.empty()) return EFI_NOT_FOUND;
    UINTN needed = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
    // Checked before the buffer pointer, so a size query with a null buffer works: with three
    // handles and 4-byte pointers, a size of 0 comes back as 12 with EFI_BUFFER_TOO_SMALL.
    if (*buffer_size < needed) {
      *buffer_size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer) return EFI_INVALID_PARAMETER;
    memcpy(buffer, found.data(), needed);
    *buffer_size = needed;
    return EFI_SUCCESS;
  }

  // The handle with the protocol whose device path is the longest prefix of
  // *device_path; the path is advanced past that prefix.
  static EFI_STATUS LocateDevicePath(const EFI_GUID* protocol,
                                     EFI_DEVICE_PATH_PROTOCOL** device_path, EFI_HANDLE* device) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::LocateDevicePath, {arg(protocol), arg(device_path), arg(device)}))
      return *s;
    if (!protocol || !device_path || !*device_path || !device) return EFI_INVALID_PARAMETER;
    size_t wanted = device_path_bytes_before_end(*device_path);
    // Kept apart from best_length because a match may have length 0: a handle whose path is only
    // an end node is a prefix of any path, yet must not look like "nothing found".
    Handle* best = nullptr;
    size_t best_length = 0;
    for (Handle& h : fw.handles_) {
      if (!h.device_path) continue;
      bool has = false;
      for (auto& entry : h.protocols) has = has || entry.first == *protocol;
      if (!has) continue;
      size_t length = device_path_bytes_before_end(h.device_path);
      // Skipping paths longer than the wanted one keeps the memcmp below inside the caller's path.
      // On equal length the handle added first stays.
      if (length > wanted || (best && length <= best_length)) continue;
      // The compared bytes include the node headers, so equal bytes mean equal node lengths, and
      // the prefix ends on a node boundary of the caller's path too. After a full match
      // *device_path points at the end node.
      if (memcmp(h.device_path, *device_path, length) == 0) {
        best = &h;
        best_length = length;
      }
    }
    if (!best) return EFI_NOT_FOUND;
    *device = best;
    *device_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(
        reinterpret_cast<u8*>(*device_path) + best_length);
    return EFI_SUCCESS;
  }

  static EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, void* table) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::InstallConfigurationTable, {arg(guid), arg(table)})) return *s;
    if (!guid) return EFI_INVALID_PARAMETER;
    auto it = std::find_if(fw.config_.begin(), fw.config_.end(),
                           [&](const EFI_CONFIGURATION_TABLE& e) { return e.VendorGuid == *guid; });
    // A null table removes the entry, a known GUID gets its pointer replaced in place, and a new
    // GUID is appended. Removing a GUID that is not there is EFI_NOT_FOUND.
    if (!table) {
      if (it == fw.config_.end()) return EFI_NOT_FOUND;
      fw.config_.erase(it);
    } else if (it != fw.config_.end()) {
      it->VendorTable = table;
    } else {
      fw.config_.push_back({*guid, table});
    }
    // The vector may have moved or changed its length, and the system table holds a raw pointer
    // and a count of it.
    fw.refresh_config_array();
    return EFI_SUCCESS;
  }

  static EFI_STATUS ExitBootServices(EFI_HANDLE image_handle, UINTN map_key) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::ExitBootServices, {arg(image_handle), map_key})) return *s;
    if (image_handle != fw.image_handle_) {
      ADD_FAILURE() << "ExitBootServices with a handle that is not the image's";
      return EFI_INVALID_PARAMETER;
    }
    // A test can have the exit refused once or every time. This comes before the key comparison,
    // so even a current key is turned down; the one-time request is used up here, and the next
    // call is judged by its key.
    if (fw.stale_key_pending_ || fw.stale_key_always_) {
      fw.stale_key_pending_ = false;
      fw.map_changed();
      return EFI_INVALID_PARAMETER;
    }
    if (map_key != fw.map_key_) return EFI_INVALID_PARAMETER;
    // From now on enter() fails the test for services other than GetVariable and
    // SetVirtualAddressMap.
    fw.exited_ = true;
    return EFI_SUCCESS;
  }

  static EFI_STATUS Stall(UINTN microseconds) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::Stall, {microseconds})) return *s;
    // Nothing sleeps; the requested times are only added up, so a test can check the total without
    // waiting.
    fw.stalled_ += microseconds;
    return EFI_SUCCESS;
  }

  static EFI_STATUS DisconnectController(EFI_HANDLE controller_handle,
                                         EFI_HANDLE driver_image_handle, EFI_HANDLE child_handle) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::DisconnectController,
                          {arg(controller_handle), arg(driver_image_handle), arg(child_handle)}))
      return *s;
    if (!fw.find_handle(controller_handle)) return EFI_INVALID_PARAMETER;
    // The controller is only noted; its protocols stay installed and can still be located.
    fw.disconnected_.push_back(controller_handle);
    return EFI_SUCCESS;
  }

  static EFI_STATUS LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::LocateProtocol, {arg(protocol), arg(registration), arg(interface)}))
      return *s;
    if (!protocol || !interface) return EFI_INVALID_PARAMETER;
    // Handles are searched in the order they were added, so with several holders of a protocol the
    // earliest one answers.
    for (Handle& h : fw.handles_)
      for (auto& [guid, iface] : h.protocols)
        if (guid == *protocol) {
          *interface = iface;
          return EFI_SUCCESS;
        }
    *interface = nullptr;
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS GetVariable(const CHAR16* variable_name, const EFI_GUID* vendor_guid,
                                u32* attributes, UINTN* data_size, void* data) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::GetVariable, {arg(variable_name), arg(vendor_guid),
                                                 arg(attributes), arg(data_size),
                                                 data_size ? *data_size : 0, arg(data)}))
      return *s;
    if (!variable_name || !vendor_guid || !data_size) return EFI_INVALID_PARAMETER;
    std::u16string name(variable_name);
    for (const Variable& v : fw.variables_) {
      if (v.name != name || !(v.guid == *vendor_guid)) continue;
      // Reports the size needed and writes neither data nor attributes: for a 4-byte variable a
      // call with size 0 sets *data_size to 4, and the second call with 4 succeeds.
      if (*data_size < v.data.size()) {
        *data_size = static_cast<UINTN>(v.data.size());
        return EFI_BUFFER_TOO_SMALL;
      }
      if (!data && !v.data.empty()) return EFI_INVALID_PARAMETER;
      // An empty vector may have a null data(), which memcpy must not be given even for a length
      // of 0.
      if (!v.data.empty()) memcpy(data, v.data.data(), v.data.size());
      *data_size = static_cast<UINTN>(v.data.size());
      if (attributes) *attributes = v.attributes;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS SetVirtualAddressMap(UINTN memory_map_size, UINTN descriptor_size,
                                         u32 descriptor_version,
                                         EFI_MEMORY_DESCRIPTOR* virtual_map) {
    FakeFirmware& fw = active();
    if (!fw.exited_) ADD_FAILURE() << "SetVirtualAddressMap before ExitBootServices";
    if (fw.virtual_map_set_) ADD_FAILURE() << "SetVirtualAddressMap called twice";
    // Set before the script is asked, so a call that the script fails also counts as the one
    // allowed call, and a retry fails the test.
    fw.virtual_map_set_ = true;
    if (auto s = fw.enter(Service::SetVirtualAddressMap,
                          {memory_map_size, descriptor_size, descriptor_version, arg(virtual_map)}))
      return *s;
    const u8* bytes = reinterpret_cast<const u8*>(virtual_map);
    // Copied as raw bytes because entries lie descriptor_size apart, which may be more than
    // sizeof(EFI_MEMORY_DESCRIPTOR). The copy also outlives the caller's buffer.
    fw.virtual_map_.assign(bytes, bytes + memory_map_size);
    return EFI_SUCCESS;
  }

  static EFI_STATUS OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* string) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::OutputString, {arg(self), arg(string)})) return *s;
    if (self != &fw.con_out_) ADD_FAILURE() << "OutputString with a This that is not ConOut";
    if (!string) return EFI_INVALID_PARAMETER;
    std::u16string piece(string);
    // console_ joins the output into one text, while pieces_ keeps the division into calls. The
    // append has to come first, as the next line moves the string away.
    fw.console_ += piece;
    fw.pieces_.push_back(std::move(piece));
    return EFI_SUCCESS;
  }

  static EFI_STATUS ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key) {
    FakeFirmware& fw = active();
    if (auto s = fw.enter(Service::ReadKeyStroke, {arg(self), arg(key)})) return *s;
    if (self != &fw.con_in_) ADD_FAILURE() << "ReadKeyStroke with a This that is not ConIn";
    if (!key) return EFI_INVALID_PARAMETER;
    // Keys come out in the order they were queued, and an empty queue is an ordinary answer that
    // does not fail the test.
    if (fw.keys_.empty()) return EFI_NOT_READY;
    *key = fw.keys_.front();
    fw.keys_.pop_front();
    return EFI_SUCCESS;
  }
};

FakeFirmware::FakeFirmware() {
  if (active_firmware) ADD_FAILURE() << "a second FakeFirmware while one is live";
  active_firmware = this;

  // First point the slots at the recorder, then put the modelled services over some of them below.
  // The other way round the recorders would wipe out the services.
  fill_unexpected<boot_slot_names>(slots_after_header(&boot_), std::make_index_sequence<boot_slots>());
  fill_unexpected<runtime_slot_names>(slots_after_header(&runtime_),
                                      std::make_index_sequence<runtime_slots>());
  // Starts at the struct itself, as there is no header to skip. Mode lies behind the function
  // slots and is set separately.
  fill_unexpected<con_out_slot_names>(&con_out_, std::make_index_sequence<con_out_slots>());

  boot_.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x20046, sizeof(EFI_BOOT_SERVICES), 0, 0};
  boot_.AllocatePages = &Services::AllocatePages;
  boot_.FreePages = &Services::FreePages;
  boot_.GetMemoryMap = &Services::GetMemoryMap;
  boot_.AllocatePool = &Services::AllocatePool;
  boot_.FreePool = &Services::FreePool;
  boot_.CreateEvent = &Services::CreateEvent;
  boot_.SetTimer = &Services::SetTimer;
  boot_.WaitForEvent = &Services::WaitForEvent;
  boot_.CloseEvent = &Services::CloseEvent;
  boot_.HandleProtocol = &Services::HandleProtocol;
  boot_.LocateHandle = &Services::LocateHandle;
  boot_.LocateDevicePath = &Services::LocateDevicePath;
  boot_.InstallConfigurationTable = &Services::InstallConfigurationTable;
  boot_.ExitBootServices = &Services::ExitBootServices;
  boot_.Stall = &Services::Stall;
  boot_.DisconnectController = &Services::DisconnectController;
  boot_.LocateProtocol = &Services::LocateProtocol;

  runtime_.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x20046, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  runtime_.GetVariable = &Services::GetVariable;
  runtime_.SetVirtualAddressMap = &Services::SetVirtualAddressMap;

  con_out_.OutputString = &Services::OutputString;
  con_out_.Mode = &con_out_mode_;
  // ConIn's Reset is not modelled either. It borrows the recorder of ConOut's slot 0, so a call to
  // it is logged simply as "Reset". The bytes are copied because the function types differ.
  AnySlot reset = &unexpected_slot<con_out_slot_names, 0>;
  memcpy(&con_in_.Reset, &reset, sizeof(reset));
  con_in_.ReadKeyStroke = &Services::ReadKeyStroke;
  con_in_.WaitForKey = &wait_for_key_;

  // The image's handle is entry 0 and has no device path, so LocateDevicePath passes over it. Its
  // address is the handle, which requires handles_ to keep elements in place as more are added.
  handles_.push_back({nullptr, {}});
  image_handle_ = &handles_.back();
  install_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);
  loaded_image_.Revision = 0x1000;
  loaded_image_.SystemTable = &system_;
  loaded_image_.ImageCodeType = EfiLoaderCode;
  loaded_image_.ImageDataType = EfiLoaderData;

  system_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x20046, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  system_.ConIn = &con_in_;
  system_.ConOut = &con_out_;
  // Text written to StdErr lands in the same console record as ConOut's.
  system_.StdErr = &con_out_;
  system_.RuntimeServices = &runtime_;
  system_.BootServices = &boot_;
  refresh_config_array();

  load_image_globals();
  set_unpacked_kernel_size(carried_kernel_length);
  // The destructor puts the old pointer back, so the stub's global does not go on pointing into a
  // destroyed fake.
  saved_system_table_ = stub::system_table;
  stub::system_table = &system_;
}

FakeFirmware::~FakeFirmware() {
  // Blocks the stub did not free are released here without failing the test; a test that cares
  // about leaks has to look before this point.
  for (const PoolBlock& b : pool_) delete[] static_cast<u8*>(b.address);
  stub::system_table = saved_system_table_;
  active_firmware = nullptr;
}

FakeFirmware& FakeFirmware::active() {
  if (!active_firmware) {
    ADD_FAILURE() << "a firmware service was called with no FakeFirmware live";
    // A nonfatal failure is not enough here, since there is no object that the returned reference
    // could name.
    abort();
  }
  return *active_firmware;
}

void FakeFirmware::set_load_options(std::u16string_view units, std::optional<u32> size_bytes) {
  // The copy holds the units that the size covers and ends right at an
  // inaccessible page: a read past LoadOptionsSize faults instead of finding
  // a NUL behind the text by chance.
  const u32 size = size_bytes ? *size_bytes : static_cast<u32>(units.size() * 2);
  // An odd size is rounded up to whole units, so 5 gives 6 bytes and the third unit is complete.
  // If the size goes beyond the units, the remaining bytes are zero, and the min() below keeps the
  // copy inside the source.
  std::vector<u8> bytes((u64{size} + 1) & ~u64{1});
  memcpy(bytes.data(), units.data(), std::min(bytes.size(), units.size() * 2));
  load_options_ = std::make_unique<GuardedBuffer>(bytes);
  // Null stands for "no options" only when the text is empty and no size was given. An explicit
  // size of 0 yields a non-null pointer with length 0, which is a case of its own for the stub.
  loaded_image_.LoadOptions = units.empty() && !size_bytes ? nullptr : load_options_->data();
  loaded_image_.LoadOptionsSize = size;
}

// The common start of the modelled services. A returned status is the scripted failure that the
// service must pass on at once; nullopt means that it goes on with its model. Violations found
// here are nonfatal, so the call still proceeds.
std::optional<EFI_STATUS> FakeFirmware::enter(Service service, std::vector<u64> args) {
  // Calls are numbered from 1 per service. Counting and logging come first, so calls that the
  // script fails are on record too.
  u32 number = ++call_counts_[service];
  calls_.push_back({service, std::move(args), {}});
  if (allowed_ && !allowed_->count(service))
    ADD_FAILURE() << "firmware call outside the test's script: " << service_name(service);
  bool runtime = service == Service::GetVariable || service == Service::SetVirtualAddressMap;
  if (exited_ && !runtime)
    ADD_FAILURE() << service_name(service) << " called after ExitBootServices succeeded";
  // The hook runs before the script is looked up and before the service changes anything. It sees
  // the old state and can still script this very call with fail_call().
  auto hook = hooks_.find(service);
  if (hook != hooks_.end()) hook->second();
  auto script = scripted_.find(service);
  if (script != scripted_.end()) {
    // A scripted EFI_SUCCESS means "behave normally", not "return success without doing anything",
    // so a list such as success, success, error lets two calls really work before the third fails.
    auto answer = script->second.find(number);
    if (answer != script->second.end() && answer->second != EFI_SUCCESS) return answer->second;
  }
  return std::nullopt;
}

std::optional<EFI_STATUS> FakeFirmware::runaway_map_fetch() {
  const u32 fetches = call_counts_[Service::GetMemoryMap];
  // If the limit were 10, fetch 11 would fail the test, fetches 11 to 40 would get
  // EFI_DEVICE_ERROR, and fetch 41 would abort. The error gives a retry loop the chance to end by
  // itself, and the failure is reported only once.
  if (fetches <= max_map_fetches) return std::nullopt;
  if (fetches == max_map_fetches + 1)
    ADD_FAILURE() << "GetMemoryMap called more than " << max_map_fetches
                  << " times: a memory-map fetch that never ends";
  if (fetches > 4 * max_map_fetches) {
    fprintf(stderr, "GetMemoryMap called %u times: the fetch does not end on an error either\n",
            fetches);
    abort();
  }
  return EFI_DEVICE_ERROR;
}

// Goes around enter(), so hooks, scripts and restrict_to() have no say in such a call; it fails
// the test in any case.
void FakeFirmware::record_unexpected(const char* name) {
  calls_.push_back({Service::Unexpected, {}, name});
  ++call_counts_[Service::Unexpected];
  ADD_FAILURE() << "unexpected firmware call: " << name;
}

void FakeFirmware::answer(Service service, std::vector<EFI_STATUS> statuses) {
  // Scripts the calls that come next: after two calls, a list of two statuses covers calls 3 and
  // 4. A second answer() with no call in between starts at the same number and overwrites the
  // first list instead of extending it.
  u32 next = call_counts_[service] + 1;
  for (EFI_STATUS status : statuses) scripted_[service][next++] = status;
}

void FakeFirmware::fail_call(Service service, u32 nth_call, EFI_STATUS status) {
  // nth_call counts from the creation of the fake, starting at 1, and not from now; a number that
  // has already passed has no effect.
  scripted_[service][nth_call] = status;
}

void FakeFirmware::before(Service service, std::function<void()> hook) {
  // There is one hook per service, so a second one replaces the first.
  hooks_[service] = std::move(hook);
}

void FakeFirmware::restrict_to(std::initializer_list<Service> services) {
  // Replaces any earlier set; an empty list makes any modelled call fail the test.
  allowed_ = std::set<Service>(services);
}

std::string FakeFirmware::console_utf8() const {
  std::string out;
  for (size_t i = 0; i < console_.size(); ++i) {
    u32 cp = console_[i];
    // Joins a surrogate pair and steps over its second half: d83d de00 gives 0x10000 + (0x3d <<
    // 10) + 0x200 = 0x1f600, written as f0 9f 98 80. A surrogate without its partner is kept and
    // goes out through the three-byte branch.
    if ((cp & 0xfc00) == 0xd800 && i + 1 < console_.size() && (console_[i + 1] & 0xfc00) == 0xdc00)
      cp = 0x10000 + ((cp - 0xd800) << 10) + (console_[++i] - 0xdc00);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  return out;
}

void FakeFirmware::clear_console() {
  // Only the text is dropped; the OutputString calls stay in calls_ and keep their count.
  console_.clear();
  pieces_.clear();
}

void FakeFirmware::set_memory_map(std::vector<EFI_MEMORY_DESCRIPTOR> descriptors,
                                  u32 descriptor_size, u32 descriptor_version) {
  memory_.set_map(std::move(descriptors), descriptor_size, descriptor_version);
  map_changed();
}

u32 FakeFirmware::add_ram(u32 bytes) {
  u32 start = memory_.add_ram(bytes);
  map_changed();
  return start;
}

void* FakeFirmware::allocate_for_caller(u32 size, EFI_MEMORY_TYPE type) {
  // Size 0 still gets one byte, so the block has a valid address to fill. As the block joins
  // pool_, the stub can release it with FreePool, also when a test made it directly without a
  // logged call.
  u8* block = new u8[size == 0 ? 1 : size];
  memset(block, fresh_pool_fill, size == 0 ? 1 : size);
  pool_.push_back({block, size, type});
  map_changed();
  return block;
}

void FakeFirmware::add_config_table(const EFI_GUID& guid, void* table) {
  // Appends without looking for the GUID. With duplicates, config_table() returns the earliest
  // entry, and InstallConfigurationTable replaces or removes that one.
  config_.push_back({guid, table});
  refresh_config_array();
}

void* FakeFirmware::config_table(const EFI_GUID& guid) const {
  for (const EFI_CONFIGURATION_TABLE& e : config_)
    if (e.VendorGuid == guid) return e.VendorTable;
  return nullptr;
}

void FakeFirmware::refresh_config_array() {
  // Has to run after any change to config_, because growing can move the array and leave the
  // system table with a dangling pointer.
  system_.NumberOfTableEntries = static_cast<UINTN>(config_.size());
  system_.ConfigurationTable = config_.empty() ? nullptr : config_.data();
}

EFI_HANDLE FakeFirmware::add_handle(const EFI_DEVICE_PATH_PROTOCOL* device_path) {
  // The path is kept by pointer and read again at each LocateDevicePath, so it must live as long
  // as the fake is used.
  handles_.push_back({device_path, {}});
  return &handles_.back();
}

void FakeFirmware::install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  Handle* h = find_handle(handle);
  // On an unknown handle the assertion leaves this function, so the null pointer is not used
  // below.
  ASSERT_NE(h, nullptr) << "install_protocol on a handle the fake did not make";
  h->protocols.push_back({guid, interface});
}

FakeFirmware::Handle* FakeFirmware::find_handle(EFI_HANDLE handle) {
  // Compares addresses and never reads through the given handle, so a garbage value is simply not
  // found.
  for (Handle& h : handles_)
    if (&h == handle) return &h;
  return nullptr;
}

Event* FakeFirmware::find_event(EFI_EVENT event) {
  for (Event& e : events_)
    if (&e == event) {
      // A closed event and one that was never created both fail the test and give null, but with
      // different messages. Callers turn the null into EFI_INVALID_PARAMETER.
      if (!e.open) ADD_FAILURE() << "use of an event after CloseEvent";
      return e.open ? &e : nullptr;
    }
  ADD_FAILURE() << "an event the firmware never created";
  return nullptr;
}

void FakeFirmware::set_variable(std::u16string name, const EFI_GUID& guid, u32 attributes,
                                std::vector<u8> data) {
  // Does not replace an existing variable: GetVariable takes the first match, so a second value
  // under the same name and GUID stays hidden.
  variables_.push_back({std::move(name), guid, attributes, std::move(data)});
}

size_t FakeFirmware::open_events() const {
  size_t open = 0;
  // Closed events remain in the list, so the flag has to be counted and not the length. A result
  // of 0 means that the stub closed what it created.
  for (const Event& e : events_) open += e.open ? 1 : 0;
  return open;
}

std::vector<Call> FakeFirmware::calls_to(Service service) const {
  std::vector<Call> out;
  for (const Call& c : calls_)
    if (c.service == service) out.push_back(c);
  return out;
}

size_t FakeFirmware::count(Service service) const {
  // Uses find() because operator[] would insert an entry and cannot be called on a const map.
  auto it = call_counts_.find(service);
  return it == call_counts_.end() ? 0 : it->second;
}


std::u16string utf16(std::string_view utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    u8 c = static_cast<u8>(utf8[i]);
    u32 cp;
    size_t n;
    if (c < 0x80) cp = c, n = 1;
    else if (c < 0xe0) cp = c & 0x1f, n = 2;
    else if (c < 0xf0) cp = c & 0x0f, n = 3;
    else cp = c & 0x07, n = 4;
    // Adds six bits per following byte: c3 a9 gives (3 << 6) | 0x29 = 0xe9. The bound stops at the
    // end of a text that is cut off inside a sequence; otherwise the input is taken to be valid
    // UTF-8.
    for (size_t k = 1; k < n && i + k < utf8.size(); ++k)
      cp = (cp << 6) | (static_cast<u8>(utf8[i + k]) & 0x3f);
    i += n;
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: 0x1f600 gives 0xf600 >> 10 = 0x3d, hence d83d, and low bits
      // 0x200, hence de00. The low half needs no subtraction, since 0x10000 has none of the lower
      // ten bits set.
      out += static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

}  // namespace fake
