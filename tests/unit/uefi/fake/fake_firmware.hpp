// A fake UEFI firmware for the stub's unit tests.
//
// It lays out a real 32-bit EFI_SYSTEM_TABLE with boot-services and
// runtime-services tables, a console (ConOut, ConIn) and a loaded image, in
// exactly the layouts of uefi/efi_*.hpp, and points the stub's global
// `system_table` at it for as long as it lives. Every service the stub calls
// is implemented with a small, honest model of the firmware:
//
//   memory   AllocatePool/FreePool hand out real memory (filled with 0xa5, so
//            code that relies on zeroed pool shows up); AllocatePages
//            (AnyPages, MaxAddress, Address) and FreePages split and merge
//            the descriptors of a memory map the test gives, partial frees
//            included (fake_memory.hpp); add_ram() adds a conventional region
//            backed by real memory, for pages the code under test writes
//            (AllocateMaxAddress takes the highest fitting start, so keep
//            made-up regions out of maps whose pages are written).
//            GetMemoryMap returns the current descriptors at the given stride
//            and version, with a map key that changes with every allocation
//            and free; grow_map_on_next_fetch() adds entries to its next answer.
//   tables   InstallConfigurationTable adds, replaces and (with a null table)
//            removes entries of the system table's real configuration array.
//   handles  a protocol database: add_handle(), install_protocol();
//            HandleProtocol, LocateHandle(ByProtocol), LocateProtocol,
//            LocateDevicePath, DisconnectController.
//   events   CreateEvent, SetTimer, WaitForEvent, CloseEvent, Stall; ConIn's
//            ReadKeyStroke reads keys queued with queue_key().
//   exit     ExitBootServices checks the map key (stale_map_key_once() makes
//            the next call fail with EFI_INVALID_PARAMETER once,
//            stale_map_key_always() every call); afterwards only
//            SetVirtualAddressMap, once, is allowed.
//   runtime  GetVariable reads variables set with set_variable().
//
// Scripting: answer(service, {statuses...}) makes the next calls of a
// service answer those statuses in order (EFI_SUCCESS there means "do the
// normal thing"); fail_call(service, n, status) makes its n-th call (counted
// from the firmware's creation, 1-based) fail; before(service, hook) runs a
// hook at every call, before the call is handled, so that a test can change
// the firmware's state between two calls (a map that grows, a key pressed).
// A scripted failure has no side effect: nothing is allocated or written.
//
// Protocols beyond the console (graphics output, file system, load file 2,
// RNG, PCI I/O, TCG2) are fakes of their own in fake_protocols.hpp, installed
// on handles of this firmware; they record and script their calls the same way.
//
// Recording: every call is kept with its arguments (calls(), calls_to()),
// console output is collected as UTF-16 (console(), console_pieces()), and
// the live pool blocks, page ranges, configuration tables and open events
// stay inspectable, so a test can assert what the code leaves behind.
//
// Failing loudly: a call to a service the fake does not model (LoadImage,
// RaiseTPL, ...), a call outside restrict_to(), a boot service after a
// successful ExitBootServices, freeing memory that was never allocated,
// closing an unknown event, or a protocol call with a wrong `This` each add
// a GoogleTest failure naming the call. So does a GetMemoryMap call beyond
// the 64th (max_map_fetches): no step of the stub fetches the map more than a
// few times, and a fetch loop that never ends would otherwise run for
// minutes, until memory runs out. Those calls fail with EFI_DEVICE_ERROR, so
// that a loop which gives up on an error ends; four times as many stop the
// test program.
//
// Creating the firmware also puts the stub's initialised globals back to the
// values stored in the image (load_image_globals), and the image's size word
// to the carried kernel's length (fake_image_words.hpp), as a fresh load would.
// Only one fake firmware may exist at a time.
#pragma once
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/unit/support/guarded_buffer.hpp"
#include "tests/unit/uefi/fake/fake_memory.hpp"
#include "uefi/firmware/efi_protocols.hpp"

namespace fake {

// The fake speaks the stub's terms: the firmware records and status codes.
using namespace stub;

enum class Service {
  // boot services
  AllocatePages,
  FreePages,
  GetMemoryMap,
  AllocatePool,
  FreePool,
  CreateEvent,
  SetTimer,
  WaitForEvent,
  CloseEvent,
  HandleProtocol,
  LocateHandle,
  LocateDevicePath,
  InstallConfigurationTable,
  ExitBootServices,
  Stall,
  DisconnectController,
  LocateProtocol,
  // runtime services
  GetVariable,
  SetVirtualAddressMap,
  // console protocols
  OutputString,
  ReadKeyStroke,
  // other protocols (fake_protocols.hpp)
  QueryMode,
  SetMode,
  OpenVolume,
  FileOpen,
  FileClose,
  FileRead,
  FileGetInfo,
  LoadFile,
  GetRNG,
  PciRead,
  PciWrite,
  PciGetLocation,
  GetEventLog,
  // any slot the fake does not model
  Unexpected,
};

const char* service_name(Service service);

struct Call {
  Service service;
  std::vector<u64> args;  // as passed; pointers zero-extended
  std::string detail;     // for Unexpected: the slot's name
};

struct PoolBlock {
  void* address;
  u32 size;
  EFI_MEMORY_TYPE type;
};

struct Variable {
  std::u16string name;
  EFI_GUID guid;
  u32 attributes;
  std::vector<u8> data;
};

struct Event {
  u32 type;
  bool open = true;
  bool timer_set = false;
  EFI_TIMER_DELAY timer_type = TimerCancel;
  u64 trigger_time = 0;
};

class FakeFirmware {
 public:
  static constexpr u32 max_map_fetches = 64;

  FakeFirmware();
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware&) = delete;
  FakeFirmware& operator=(const FakeFirmware&) = delete;

  static FakeFirmware& active();

  EFI_SYSTEM_TABLE* table() { return &system_; }
  EFI_HANDLE image_handle() { return image_handle_; }
  EFI_LOADED_IMAGE_PROTOCOL& loaded_image() { return loaded_image_; }
  // LoadOptions = a copy of the units that size_bytes covers, right in front of
  // an inaccessible page; LoadOptionsSize = size_bytes, or 2 bytes per unit.
  void set_load_options(std::u16string_view units, std::optional<u32> size_bytes = {});

  // --- scripting
  void answer(Service service, std::vector<EFI_STATUS> statuses);
  void fail_call(Service service, u32 nth_call, EFI_STATUS status);
  void before(Service service, std::function<void()> hook);
  // From now on a call of any other service fails the test.
  void restrict_to(std::initializer_list<Service> services);

  // --- console
  const std::u16string& console() const { return console_; }
  const std::vector<std::u16string>& console_pieces() const { return pieces_; }
  std::string console_utf8() const;  // for readable assertions
  void clear_console();
  void remove_console_out() { system_.ConOut = nullptr; }
  void remove_console_in() { system_.ConIn = nullptr; }
  void queue_key(EFI_INPUT_KEY key) { keys_.push_back(key); }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out() { return &con_out_; }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in() { return &con_in_; }

  // --- memory
  void set_memory_map(std::vector<EFI_MEMORY_DESCRIPTOR> descriptors, u32 descriptor_size = 40,
                      u32 descriptor_version = 1);
  // Appends a conventional region of real memory (page aligned) and returns its address.
  u32 add_ram(u32 bytes);
  void grow_map_on_next_fetch(u32 descriptors) { memory_.grow_on_next_fetch(descriptors); }
  void stale_map_key_once() { stale_key_pending_ = true; }
  void stale_map_key_always() { stale_key_always_ = true; }
  UINTN map_key() const { return map_key_; }
  const std::vector<EFI_MEMORY_DESCRIPTOR>& memory_map() const { return memory_.map(); }
  const std::vector<PoolBlock>& pool() const { return pool_; }
  // Pool the firmware itself hands to the caller (QueryMode's information
  // block): allocated like AllocatePool's, but not recorded as a call.
  void* allocate_for_caller(u32 size, EFI_MEMORY_TYPE type = EfiBootServicesData);
  // The page ranges the code under test allocated and has not freed.
  const std::vector<PageRange>& pages() const { return memory_.owned(); }
  u64 pages_allocated() const { return memory_.owned_pages(); }

  // --- configuration tables
  void add_config_table(const EFI_GUID& guid, void* table);
  void* config_table(const EFI_GUID& guid) const;
  size_t config_table_count() const { return config_.size(); }

  // --- protocol database
  EFI_HANDLE add_handle(const EFI_DEVICE_PATH_PROTOCOL* device_path = nullptr);
  void install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  const std::vector<EFI_HANDLE>& disconnected() const { return disconnected_; }

  // --- runtime
  void set_variable(std::u16string name, const EFI_GUID& guid, u32 attributes,
                    std::vector<u8> data);
  bool boot_services_exited() const { return exited_; }
  // The map handed to SetVirtualAddressMap, as bytes; empty before the call.
  const std::vector<u8>& virtual_map() const { return virtual_map_; }

  // --- events
  const std::deque<Event>& events() const { return events_; }
  size_t open_events() const;
  u64 stalled_microseconds() const { return stalled_; }

  // --- calls
  const std::vector<Call>& calls() const { return calls_; }
  std::vector<Call> calls_to(Service service) const;
  size_t count(Service service) const;

  // Records the call and decides whether it is answered by a script (the
  // scripted status) or handled normally (nullopt). Every service function,
  // also those of the fake protocols, begins with it.
  std::optional<EFI_STATUS> enter(Service service, std::vector<u64> args);
  // Past max_map_fetches: the failure of a fetch that never ends (see above).
  std::optional<EFI_STATUS> runaway_map_fetch();
  // A call of something the fake does not model: recorded (Service::Unexpected
  // with the name as detail) and reported as a test failure.
  void record_unexpected(const char* name);

  // Implementation entry points of the service functions (see the .cpp).
  struct Services;
  friend struct Services;

 private:
  struct Handle {
    const EFI_DEVICE_PATH_PROTOCOL* device_path;
    std::vector<std::pair<EFI_GUID, void*>> protocols;
  };

  Handle* find_handle(EFI_HANDLE handle);
  Event* find_event(EFI_EVENT event);
  void refresh_config_array();
  void map_changed() { ++map_key_; }

  EFI_SYSTEM_TABLE system_{};
  EFI_BOOT_SERVICES boot_{};
  EFI_RUNTIME_SERVICES runtime_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
  SIMPLE_TEXT_OUTPUT_MODE con_out_mode_{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
  EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
  std::unique_ptr<GuardedBuffer> load_options_;  // ends at an inaccessible page
  EFI_SYSTEM_TABLE* saved_system_table_ = nullptr;

  std::deque<Handle> handles_;
  EFI_HANDLE image_handle_ = nullptr;

  std::vector<Call> calls_;
  std::map<Service, u32> call_counts_;
  std::map<Service, std::map<u32, EFI_STATUS>> scripted_;
  std::map<Service, std::function<void()>> hooks_;
  std::optional<std::set<Service>> allowed_;

  std::u16string console_;
  std::vector<std::u16string> pieces_;
  std::deque<EFI_INPUT_KEY> keys_;

  MemoryModel memory_;
  UINTN map_key_ = 1;
  bool stale_key_pending_ = false;
  bool stale_key_always_ = false;
  std::vector<PoolBlock> pool_;

  std::vector<EFI_CONFIGURATION_TABLE> config_;
  std::vector<EFI_HANDLE> disconnected_;
  std::vector<Variable> variables_;
  std::deque<Event> events_;
  Event wait_for_key_{0};
  u64 stalled_ = 0;
  bool exited_ = false;
  std::vector<u8> virtual_map_;
  bool virtual_map_set_ = false;
};

// UTF-16 units of a UTF-8 text, for building expectations and load options.
std::u16string utf16(std::string_view utf8);

}  // namespace fake
