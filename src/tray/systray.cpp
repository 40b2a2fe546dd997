/*
 * Publishes a tray icon and its flat menu on D-Bus through sd-bus: a StatusNotifierItem object at
 * one path and a dbusmenu object at another, both backed by one Impl. Other threads change state
 * through the Systray and MenuItem methods. These edit Impl under mu, mark what changed and write
 * to an eventfd. The thread inside Run owns the connection. On each pass of loop it announces
 * pending changes as signals, dispatches incoming calls to the vtable handlers, then polls the bus
 * descriptor and the eventfd. The handlers copy what they need under mu and build their replies
 * after releasing it.
 */
#include "tray/systray.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "base/format.h"
#include "tray/icon.h"

namespace fv::tray {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// A per-process counter that keeps the bus names of several Systray objects in one process apart.
std::atomic<int> instanceSeq{0};

// sd-bus reports failures as negative errno values, hence the negation.
Error busError(const char* what, int r) {
  return Error::New(Sprintf("tray: %s: %s", what, std::strerror(-r)));
}

// Owns a null-terminated string array in the form sd_bus_message_read_strv allocates it, and frees
// each string and then the array.
struct Strv {
  char** v = nullptr;
  ~Strv() {
    if (!v) return;
    for (char** p = v; *p; ++p) free(*p);
    free(v);
  }
  bool wants(const char* name) const {
    // A null array or one with no strings means no filter.
    if (!v || !*v) return true;  // no filter: every property
    for (char** p = v; *p; ++p)
      if (std::strcmp(*p, name) == 0) return true;
    return false;
  }
};

}  // namespace

// One menu row. Ids count up from 1 in insertion order, and no code here removes an entry.
struct Entry {
  int id = 0;
  bool separator = false;
  std::string label;
  bool enabled = true;
  bool visible = true;
  // Absent for separators. A click on the item goes to this queue.
  std::optional<ClickQueue> clicks;
};

struct Systray::Impl {
  SystrayOptions opt;
  // Wakes the loop's poll. It stays -1 if eventfd failed, which makes Run fail.
  int efd = -1;

  mutable std::mutex mu;
  std::vector<Entry> entries;  // entry with id n sits at n-1; the root (0) is implicit
  // Owns the MenuItem handles that AddItem returns; their pointers stay valid as long as the
  // Systray.
  std::vector<std::unique_ptr<MenuItem>> items;
  std::string title, tooltip, busName;
  Pixmap icon;
  // The layout revision reported by GetLayout and LayoutUpdated. flushChanges raises it by one per
  // batch of layout changes.
  uint32_t revision = 1;
  bool quit = false;
  // Changes not yet announced on the bus.
  std::set<int> dirty;
  // Set by the setters and cleared by flushChanges when it emits the matching signals.
  bool layoutDirty = false, iconDirty = false, tooltipDirty = false, titleDirty = false;

  sd_bus* bus = nullptr;  // loop thread only

  void wake() const {
    uint64_t one = 1;
    // Adds 1 to the eventfd counter. The result is ignored: the loop only needs the descriptor to
    // become readable.
    ssize_t n = ::write(efd, &one, sizeof one);
    (void)n;
  }

  // Applies fn to the entry under the lock; fn returns whether something changed.
  template <class F>
  void update(int id, bool layout, F fn) {
    {
      std::lock_guard lk(mu);
      // Ids outside the list are ignored without marking or waking.
      if (id < 1 || size_t(id) > entries.size()) return;
      // When fn reports no change, nothing is marked and the loop is not woken.
      if (!fn(entries[id - 1])) return;
      dirty.insert(id);
      // Visibility changes also change the layout. Label and enabled changes travel as property
      // updates only.
      layoutDirty = layoutDirty || layout;
    }
    wake();
  }

  const Entry* findLocked(int id) const {
    if (id < 1 || size_t(id) > entries.size()) return nullptr;
    return &entries[id - 1];
  }

  void registerWithWatcher();
  void flushChanges();
  Error loop();
};

// ---- item operations ----

void MenuItem::SetTitle(const std::string& title) {
  tray_->impl_->update(id_, false, [&](Entry& e) {
    // Setting the same text again is not a change and announces nothing.
    if (e.label == title) return false;
    e.label = title;
    return true;
  });
}
void MenuItem::Show() {
  // True only when the item was hidden: the assignment runs after !e.visible has passed and itself
  // yields true.
  tray_->impl_->update(id_, true, [](Entry& e) { return !e.visible && (e.visible = true); });
}
void MenuItem::Hide() {
  // True only when the item was shown: the assignment yields false, which ! turns into true.
  tray_->impl_->update(id_, true, [](Entry& e) { return e.visible && !(e.visible = false); });
}
void MenuItem::Disable() {
  tray_->impl_->update(id_, false, [](Entry& e) { return e.enabled && !(e.enabled = false); });
}
void MenuItem::Enable() {
  tray_->impl_->update(id_, false, [](Entry& e) { return !e.enabled && (e.enabled = true); });
}

// ---- message writers ----

namespace {

int appendItemProps(sd_bus_message* m, const Entry& e, const Strv& names) {
  // Separators carry only type and visible; other items carry label, enabled and visible. Each
  // property is written only when names asks for it.
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  if (e.separator) {
    if (names.wants("type")) r = sd_bus_message_append(m, "{sv}", "type", "s", "separator");
  } else {
    if (r >= 0 && names.wants("label"))
      r = sd_bus_message_append(m, "{sv}", "label", "s", e.label.c_str());
    if (r >= 0 && names.wants("enabled"))
      r = sd_bus_message_append(m, "{sv}", "enabled", "b", int(e.enabled));
  }
  if (r >= 0 && names.wants("visible"))
    r = sd_bus_message_append(m, "{sv}", "visible", "b", int(e.visible));
  // Any earlier failure skips closing the container and returns its code.
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

// One node of the layout: (id, properties, children).
int appendNode(sd_bus_message* m, const Entry& e, const Strv& names) {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", e.id);
  if (r >= 0) r = appendItemProps(m, e, names);
  // Every node's children array is empty, because the menu has one level under the root.
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int appendPixmaps(sd_bus_message* m, const Pixmap& pm) {
  // A pixmap of width 0 yields an empty array, used for the unused icon slots and the tooltip.
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  if (r >= 0 && pm.width > 0) {
    r = sd_bus_message_open_container(m, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(m, "ii", pm.width, pm.height);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', pm.argb.data(), pm.argb.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// ---- org.kde.StatusNotifierItem ----

int itemProperty(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply,
                 void* userdata, sd_bus_error*) {
  auto* d = static_cast<Systray::Impl*>(userdata);
  // unique_lock rather than lock_guard, so the icon case can release mu before writing its bytes.
  std::unique_lock lk(d->mu);
  const std::string p = prop;
  if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
  if (p == "Id") return sd_bus_message_append(reply, "s", d->opt.appID.c_str());
  if (p == "Title") return sd_bus_message_append(reply, "s", d->title.c_str());
  if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
  if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
  if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
  if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
  if (p == "IconPixmap") {
    // Copying under the lock gives a consistent image; the reply is built from the copy without
    // holding mu.
    Pixmap pm = d->icon;
    lk.unlock();
    return appendPixmaps(reply, pm);
  }
  if (p == "ToolTip") {
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    // Tooltip layout: an empty icon name, no pixmaps, the tooltip text as title and an empty
    // description.
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = appendPixmaps(reply, Pixmap());
    if (r >= 0) r = sd_bus_message_append(reply, "ss", d->tooltip.c_str(), "");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  if (p == "AttentionIconPixmap" || p == "OverlayIconPixmap") return appendPixmaps(reply, Pixmap());
  // IconName, IconThemePath, AttentionIconName, OverlayIconName, AttentionMovieName
  return sd_bus_message_append(reply, "s", "");
}

// Activation and scrolling do nothing: the item is a menu.
int itemIgnore(sd_bus_message* m, void*, sd_bus_error*) {
  // Acknowledges the call with an empty reply.
  return sd_bus_reply_method_return(m, "");
}

// Properties declared with this macro signal invalidation when changed, unlike the constant ones
// in the table.
#define FV_ITEM_PROP(name, sig) \
  SD_BUS_PROPERTY(name, sig, itemProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION)

// Every property goes through itemProperty, with the Impl that Run registers as userdata.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    FV_ITEM_PROP("Title", "s"),
    FV_ITEM_PROP("Status", "s"),
    SD_BUS_PROPERTY("WindowId", "i", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    FV_ITEM_PROP("IconName", "s"),
    FV_ITEM_PROP("IconPixmap", "a(iiay)"),
    FV_ITEM_PROP("OverlayIconName", "s"),
    FV_ITEM_PROP("OverlayIconPixmap", "a(iiay)"),
    FV_ITEM_PROP("AttentionIconName", "s"),
    FV_ITEM_PROP("AttentionIconPixmap", "a(iiay)"),
    FV_ITEM_PROP("AttentionMovieName", "s"),
    FV_ITEM_PROP("ToolTip", "(sa(iiay)ss)"),
    SD_BUS_PROPERTY("ItemIsMenu", "b", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", itemIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Activate", "ii", "", itemIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", itemIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", itemIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// ---- com.canonical.dbusmenu ----

int menuGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* d = static_cast<Systray::Impl*>(userdata);
  int32_t parent = 0, depth = 0;
  Strv names;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r >= 0) r = sd_bus_message_read_strv(m, &names.v);
  // On a parse failure the negative code is returned, and sd-bus answers the caller with an error.
  if (r < 0) return r;

  std::vector<Entry> entries;
  uint32_t revision;
  {
    std::lock_guard lk(d->mu);
    // Parent 0 is the implicit root; any other parent must name an existing entry.
    if (parent != 0 && !d->findLocked(parent))
      return sd_bus_error_setf(err, kInvalidArgs, "no menu item %d", parent);
    // Entries and revision are copied together, so the reply matches the revision it reports.
    entries = d->entries;
    revision = d->revision;
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  r = sd_bus_message_append(reply, "u", revision);
  if (parent != 0) {
    // A non-root parent gets only its own node. Entries have no children, so depth makes no
    // difference there.
    if (r >= 0) r = appendNode(reply, entries[parent - 1], names);
  } else {
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(reply, "i", 0);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sv}");
    if (r >= 0 && names.wants("children-display"))
      r = sd_bus_message_append(reply, "{sv}", "children-display", "s", "submenu");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "v");
    // A depth of 0 asks for the root alone. Any other depth lists every entry, hidden ones
    // included with visible false.
    if (depth != 0) {
      for (const auto& e : entries) {
        if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
        if (r >= 0) r = appendNode(reply, e, names);
        if (r >= 0) r = sd_bus_message_close_container(reply);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  // The reply is built by hand, so it is sent explicitly on the connection the call arrived on.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int readIDs(sd_bus_message* m, std::vector<int32_t>& ids) {
  const void* p = nullptr;
  size_t n = 0;
  int r = sd_bus_message_read_array(m, 'i', &p, &n);
  if (r < 0) return r;
  const auto* v = static_cast<const int32_t*>(p);
  // n is the array size in bytes, hence the division; for example, 12 bytes give 3 ids.
  ids.assign(v, v + n / sizeof(int32_t));
  return 0;
}

int menuGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* d = static_cast<Systray::Impl*>(userdata);
  std::vector<int32_t> ids;
  Strv names;
  int r = readIDs(m, ids);
  if (r >= 0) r = sd_bus_message_read_strv(m, &names.v);
  if (r < 0) return r;
  std::vector<Entry> picked;
  {
    std::lock_guard lk(d->mu);
    // An empty id list means all entries. Unknown ids are skipped without an error.
    if (ids.empty()) picked = d->entries;
    for (int32_t id : ids)
      if (const Entry* e = d->findLocked(id)) picked.push_back(*e);
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (const auto& e : picked) {
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(reply, "i", e.id);
    if (r >= 0) r = appendItemProps(reply, e, names);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int menuGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* d = static_cast<Systray::Impl*>(userdata);
  int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  std::string n = name;
  Entry e;
  {
    std::lock_guard lk(d->mu);
    const Entry* found = d->findLocked(id);
    if (!found) return sd_bus_error_setf(err, kInvalidArgs, "no menu item %d", id);
    e = *found;
  }
  // Separators have no label or enabled property; those names fall through to the InvalidArgs
  // error.
  if (n == "label" && !e.separator) return sd_bus_reply_method_return(m, "v", "s", e.label.c_str());
  if (n == "enabled" && !e.separator) return sd_bus_reply_method_return(m, "v", "b", int(e.enabled));
  if (n == "visible") return sd_bus_reply_method_return(m, "v", "b", int(e.visible));
  if (n == "type") return sd_bus_reply_method_return(m, "v", "s", e.separator ? "separator" : "standard");
  return sd_bus_error_setf(err, kInvalidArgs, "menu item %d has no property %s", id, name);
}

// Delivers a click; false when the id names no item.
bool deliver(Systray::Impl* d, int32_t id, const std::string& event) {
  std::optional<ClickQueue> q;
  {
    std::lock_guard lk(d->mu);
    const Entry* e = d->findLocked(id);
    if (!e) return false;
    // Only a clicked event on an enabled, visible, non-separator item yields a click. Any other
    // event on a known id still counts as delivered.
    if (event == "clicked" && !e->separator && e->enabled && e->visible) q = e->clicks;
  }
  // The queue is picked under the lock and fed after releasing it.
  if (q) q->try_send(id);
  return true;
}

int menuEvent(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* d = static_cast<Systray::Impl*>(userdata);
  int32_t id = 0;
  const char* event = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &event);
  if (r < 0) return r;
  // An unknown id fails the call with InvalidArgs.
  if (!deliver(d, id, event)) return sd_bus_error_setf(err, kInvalidArgs, "no menu item %d", id);
  return sd_bus_reply_method_return(m, "");
}

int menuEventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* d = static_cast<Systray::Impl*>(userdata);
  std::vector<int32_t> unknown;
  // Each (isvu) record is entered in turn. A return of 0 from entering the next record marks the
  // end of the array.
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  while (r >= 0) {
    r = sd_bus_message_enter_container(m, 'r', "isvu");
    if (r <= 0) break;
    int32_t id = 0;
    const char* event = nullptr;
    uint32_t ts = 0;
    r = sd_bus_message_read(m, "is", &id, &event);
    // The event's data variant is skipped, and the timestamp is read but not used.
    if (r >= 0) r = sd_bus_message_skip(m, "v");
    if (r >= 0) r = sd_bus_message_read(m, "u", &ts);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    // Unknown ids are collected for the reply instead of failing the whole group.
    if (r >= 0 && !deliver(d, id, event)) unknown.push_back(id);
  }
  if (r < 0) return r;
  r = sd_bus_message_exit_container(m);
  if (r < 0) return r;
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// The menu is always up to date: nothing to prepare before it opens.
int menuAboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
  // false: no item needs an update before the menu opens.
  return sd_bus_reply_method_return(m, "b", 0);
}

int menuAboutToShowGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* d = static_cast<Systray::Impl*>(userdata);
  std::vector<int32_t> ids, unknown;
  int r = readIDs(m, ids);
  if (r < 0) return r;
  {
    std::lock_guard lk(d->mu);
    for (int32_t id : ids)
      if (id != 0 && !d->findLocked(id)) unknown.push_back(id);
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  // The first array lists the ids that need an update, always none. The second lists the unknown
  // ids.
  if (r >= 0) r = sd_bus_message_append_array(reply, 'i', nullptr, 0);
  if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int menuProperty(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply, void*,
                 sd_bus_error*) {
  const std::string p = prop;
  // The dbusmenu protocol version served is 3.
  if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
  if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
  // The only property left is IconThemePath, sent as an empty string array.
  return sd_bus_message_append(reply, "as", 0);  // IconThemePath
}

const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menuGetLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menuGetGroupProperties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", menuGetProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", menuEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menuEventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", menuAboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menuAboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

// ---- watcher ----

int onRegisterReply(sd_bus_message*, void*, sd_bus_error*) {
  return 0;  // a watcher that refuses us leaves the item unshown; nothing else to do
}

int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char *name = nullptr, *from = nullptr, *to = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0) return 0;
  // A non-empty new owner means a watcher has appeared, so the item registers again. A watcher
  // disappearing is ignored.
  if (name && std::strcmp(name, kWatcherName) == 0 && to && *to)
    static_cast<Systray::Impl*>(userdata)->registerWithWatcher();
  return 0;
}

}  // namespace

void Systray::Impl::registerWithWatcher() {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, kWatcherName, kWatcherPath, kWatcherName,
                                         "RegisterStatusNotifierItem");
  if (r < 0) return;
  // Never start a watcher through bus activation: one appears when the desktop runs one.
  sd_bus_message_set_auto_start(m, 0);
  // The item identifies itself by the well-known name that Run requested.
  r = sd_bus_message_append(m, "s", busName.c_str());
  // Asynchronous, so the loop never blocks on the watcher. The reply goes to onRegisterReply, and
  // a failure to queue the call is ignored.
  if (r >= 0) sd_bus_call_async(bus, nullptr, m, onRegisterReply, this, 0);
  sd_bus_message_unref(m);
}

void Systray::Impl::flushChanges() {
  std::vector<Entry> changed;
  bool layout, iconChanged, tipChanged, titleChanged;
  uint32_t rev;
  {
    std::lock_guard lk(mu);
    // Every dirty id has passed update's range check, and entries only grow, so id - 1 indexes an
    // existing entry.
    for (int id : dirty) changed.push_back(entries[id - 1]);
    dirty.clear();
    layout = layoutDirty;
    // One revision step covers any number of layout changes gathered since the last flush.
    if (layout) ++revision;
    rev = revision;
    iconChanged = iconDirty;
    tipChanged = tooltipDirty;
    titleChanged = titleDirty;
    layoutDirty = iconDirty = tooltipDirty = titleDirty = false;
  }
  if (!changed.empty()) {
    // An empty filter, so every property of each changed entry is sent.
    Strv all;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus, &m, kMenuPath, kMenuIface, "ItemsPropertiesUpdated");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(ia{sv})");
    for (const auto& e : changed) {
      if (r >= 0) r = sd_bus_message_open_container(m, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(m, "i", e.id);
      if (r >= 0) r = appendItemProps(m, e, all);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    // The second argument lists removed properties and is always an empty a(ias).
    if (r >= 0) r = sd_bus_message_append(m, "a(ias)", 0);
    if (r >= 0) sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
  }
  // The signals go out after mu is released. Failures to send are ignored.
  if (layout) sd_bus_emit_signal(bus, kMenuPath, kMenuIface, "LayoutUpdated", "ui", rev, 0);
  if (iconChanged) sd_bus_emit_signal(bus, kItemPath, kItemIface, "NewIcon", "");
  if (tipChanged) sd_bus_emit_signal(bus, kItemPath, kItemIface, "NewToolTip", "");
  if (titleChanged) sd_bus_emit_signal(bus, kItemPath, kItemIface, "NewTitle", "");
}

Error Systray::Impl::loop() {
  while (true) {
    {
      std::lock_guard lk(mu);
      // Quit is seen on the next pass; its wake makes a sleeping poll return so that this check is
      // reached.
      if (quit) return Error();
    }
    // Flushing first sends changes made while the loop slept right after the wake.
    flushChanges();
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return busError("bus connection lost", r);
    // A positive result means a message was handled. The loop processes again before sleeping,
    // because more may be queued.
    if (r > 0) continue;

    pollfd fds[2] = {{sd_bus_get_fd(bus), 0, 0}, {efd, POLLIN, 0}};
    r = sd_bus_get_events(bus);
    if (r < 0) return busError("bus connection lost", r);
    // sd_bus_get_events gives the poll flags the connection needs at this moment.
    fds[0].events = short(r);
    uint64_t until = 0;
    int timeoutMs = -1;
    // until is an absolute CLOCK_MONOTONIC time in microseconds. It becomes a poll timeout rounded
    // up to whole milliseconds: 1500 µs left gives (1500 + 999) / 1000 = 2 ms, and a time already
    // past gives 0.
    if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      const uint64_t now = uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
      timeoutMs = until > now ? int((until - now + 999) / 1000) : 0;
    }
    // An interrupted poll just starts another pass.
    if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return busError("poll", -errno);
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      // Reading resets the eventfd counter to zero so the next poll can block again; the count
      // itself is not needed.
      ssize_t got = ::read(efd, &n, sizeof n);
      (void)got;
    }
  }
}

// ---- Systray ----

Systray::Systray(SystrayOptions opt) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(opt);
  // Non-blocking, so draining an empty counter never blocks. On failure efd stays -1, and Run
  // reports it.
  impl_->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Systray::~Systray() {
  if (impl_->efd >= 0) ::close(impl_->efd);
}

Error Systray::Run(const std::function<void()>& onReady) {
  Impl& d = *impl_;
  if (d.efd < 0) return Error::New("tray: eventfd failed");
  sd_bus* bus = nullptr;
  int r;
  // Without an address this is the user's session bus. Otherwise the connection goes to the given
  // address as a bus client.
  if (d.opt.busAddress.empty()) {
    r = sd_bus_open_user(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, d.opt.busAddress.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    sd_bus_unref(bus);
    return busError("cannot connect to the session bus", r);
  }
  // Only the loop thread uses bus. The handlers reply through the connection of the message they
  // received.
  d.bus = bus;
  // The process id plus the per-process sequence keeps running trays on distinct names.
  const std::string name =
      Sprintf("org.kde.StatusNotifierItem-%d-%d", int(::getpid()), ++instanceSeq);
  {
    std::lock_guard lk(d.mu);
    d.busName = name;
  }
  Error err;
  r = sd_bus_add_object_vtable(bus, nullptr, kItemPath, kItemIface, kItemVtable, &d);
  if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, kMenuPath, kMenuIface, kMenuVtable, &d);
  if (r < 0) err = busError("cannot export the tray objects", r);
  if (!err) {
    // Flags 0: the request fails, rather than waiting in a queue, when another connection owns the
    // name.
    r = sd_bus_request_name(bus, name.c_str(), 0);
    if (r < 0) err = busError("cannot own the tray bus name", r);
  }
  if (!err) {
    // NameOwnerChanged lets the item register again when a watcher starts after it.
    r = sd_bus_match_signal(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", onNameOwnerChanged, &d);
    if (r < 0) err = busError("cannot watch for a tray host", r);
  }
  if (!err) {
    // Registration, then onReady, then the loop, all on this thread. onReady runs before any
    // incoming call is dispatched.
    d.registerWithWatcher();
    if (onReady) onReady();
    err = d.loop();
  }
  // bus is cleared before teardown. flush_close_unref sends what is queued and drops the exported
  // objects with the connection.
  d.bus = nullptr;
  sd_bus_flush_close_unref(bus);
  return err;
}

void Systray::Quit() {
  {
    std::lock_guard lk(impl_->mu);
    // The flag is set under the lock, then the wake makes a sleeping poll return at once.
    impl_->quit = true;
  }
  impl_->wake();
}

std::string Systray::busName() const {
  std::lock_guard lk(impl_->mu);
  // Empty until Run has connected.
  return impl_->busName;
}

Error Systray::SetIcon(const std::vector<uint8_t>& png) {
  // Decoding happens before taking the lock. A bad PNG returns its error and leaves the current
  // icon in place.
  auto pm = pixmapFromPNG(png);
  if (!pm) return pm.error();
  {
    std::lock_guard lk(impl_->mu);
    impl_->icon = std::move(*pm);
    impl_->iconDirty = true;
  }
  impl_->wake();
  return Error();
}

void Systray::SetTitle(const std::string& title) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->title = title;
    impl_->titleDirty = true;
  }
  impl_->wake();
}

void Systray::SetTooltip(const std::string& tooltip) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->tooltip = tooltip;
    impl_->tooltipDirty = true;
  }
  impl_->wake();
}

MenuItem* Systray::AddItem(const std::string& title) {
  // Each item gets its own queue of clickQueueLen.
  return AddItem(title, ClickQueue(clickQueueLen));
}

MenuItem* Systray::AddItem(const std::string& title, ClickQueue clicks) {
  MenuItem* item;
  {
    std::lock_guard lk(impl_->mu);
    // The id is the new entry's position plus one, which keeps the id-to-index rule of entries.
    const int id = int(impl_->entries.size()) + 1;
    Entry e;
    e.id = id;
    e.label = title;
    e.clicks = clicks;
    impl_->entries.push_back(std::move(e));
    // The handle gets the same queue that the entry feeds, so clicks on the item reach it.
    impl_->items.emplace_back(new MenuItem(this, id, clicks));
    item = impl_->items.back().get();
    impl_->layoutDirty = true;
  }
  impl_->wake();
  return item;
}

void Systray::AddSeparator() {
  {
    std::lock_guard lk(impl_->mu);
    Entry e;
    // Separators take ids from the same sequence but get no MenuItem handle.
    e.id = int(impl_->entries.size()) + 1;
    e.separator = true;
    impl_->entries.push_back(std::move(e));
    impl_->layoutDirty = true;
  }
  impl_->wake();
}

}  // namespace fv::tray
