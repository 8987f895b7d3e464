#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "lib/secret/change_watch.hpp"
#include "lib/secret/prompt.hpp"

namespace zelmorant::credentials {

// Who a key-store call is made for: the station's own background work (the
// sync loop, deliveries, heartbeats, commands), or a person who just asked
// for it at the machine (the link start, from a click on the page).
enum class Asker { Background, Person };

// The asker of the key-store calls made on this thread: Background, unless
// an AskedByPerson lives on it.
Asker current_asker();

class AskedByPerson {
public:
    AskedByPerson();
    ~AskedByPerson();
    AskedByPerson(const AskedByPerson&) = delete;
    AskedByPerson& operator=(const AskedByPerson&) = delete;

    // The number of the last dialog a key-store call on this thread raised or
    // found open while this lives (0: none), so that the call can wait for
    // it even when it has ended already.
    std::uint64_t dialog() const { return dialog_; }

private:
    friend class KeyringDialog;
    Asker previous_;
    AskedByPerson* outer_;
    std::uint64_t dialog_ = 0;
};

// What asking the keyring came to. `ready`: the paths the service unlocked
// at once, or the collection it made at once. Otherwise nothing is ready
// for now: a dialog is open (raised by this call or an earlier one), the
// back-off holds, or no dialog could be shown (`failure`, the service's text).
struct AskOutcome {
    std::vector<std::string> ready;
    std::string failure;
};

// The key store's rules for the desktop keyring's dialogs: unlocking a
// locked collection, and creating the first keyring where the service has
// none. At most one dialog is open at a time for the process, and none is
// waited on: a call that needs a dialog shows it and returns at once, the
// dialog stays open for the person at the machine, and its answer arrives on
// the session-bus connection's own thread.
//
// A dialog that is cancelled, fails or cannot be shown starts a back-off of
// kBackOff in which background calls raise none. Only a change that can let
// the station's calls through ends it early: the collection that holds (or
// would hold) the station's entries unlocked (its Locked property reported
// false, or read false after its CollectionChanged), the default alias
// naming a collection created since, or a new owner of the service's name.
// Items changing in other collections, and other programs' prompts, do not.
// A person's call may raise a dialog during the back-off, still never a
// second one beside an open one. A dialog whose Prompt call failed or timed
// out is dismissed before the back-off starts, and a known dialog that was
// never answered is dismissed before another is raised. A dialog whose
// collection is deleted, or whose prompter went away, can no longer be
// answered: it is dismissed and ends as cancelled. Calls from any thread.
class KeyringDialog {
public:
    using Clock = std::chrono::steady_clock;

    // Long enough that a cancelled dialog does not come back within one busy
    // stretch at the till; short enough that a station left locked asks
    // again within the quarter hour.
    static constexpr std::chrono::minutes kBackOff{10};
    // The service answers Prompt at once (the dialog itself is not waited
    // on); a Prompt call not answered within this is taken as failed.
    static constexpr std::chrono::seconds kPromptCallLimit{5};
    // The label of the keyring a write creates where there is none: the
    // desktop's own name for the user's default keyring.
    static constexpr const char* kNewKeyringLabel = "Default keyring";

    static KeyringDialog& instance();

    // Asks the service to unlock `paths` (locked items or collections), if
    // the rules let the current asker ask.
    Result<AskOutcome> unlock(const std::vector<std::string>& paths);
    // Asks the service to create the default collection (there is none), if
    // the rules let the current asker ask.
    Result<AskOutcome> create_default();

    // The number of the dialog open now (counted from 1), if one is.
    std::optional<std::uint64_t> open_dialog();
    // Runs `done(answered)` once dialog `number` has ended, at once when it
    // already has: true when the person answered it (the keyring unlocked or
    // made), false when it was cancelled, dismissed or its service went
    // away (or it ended too long ago to tell). On the bus connection's thread
    // or the caller's.
    void when_ended(std::uint64_t number, std::function<void(bool answered)> done);

    // Dialogs raised since the start (or the last reset), whether one is open
    // now, and whether the back-off holds (tests).
    std::uint64_t dialogs_shown();
    bool dialog_open();
    bool backing_off();

    // The monotonic clock the back-off is measured on (tests); an empty
    // function restores the steady clock.
    void set_clock(std::function<Clock::time_point()> clock);
    // Forgets every dialog and the back-off, dismissing nothing (tests).
    void reset();

private:
    KeyringDialog();
    enum class Phase { Idle, Raising, Open, BackOff };
    using Waiter = std::pair<std::uint64_t, std::function<void(bool)>>;

    Clock::time_point now_locked() const;
    void check_back_off();
    bool may_ask_locked(Asker asker, std::optional<secret::PromptRef>& stale);
    void settle_raising(bool answered);
    Result<AskOutcome> show(const secret::PromptRef& prompt);
    void back_off_locked();
    void end_locked(bool answered, std::vector<Waiter>& ended);
    void note_dialog_locked() const;
    void on_event(const secret::ServiceEvent& event);
    static void run(std::vector<Waiter>& ended, bool answered);

    std::mutex mutex_;
    std::function<Clock::time_point()> clock_;
    bool watched_ = false;  // the change watch brings the service's signals
    Phase phase_ = Phase::Idle;
    // The open dialog.
    secret::PromptRef prompt_;
    std::uint64_t number_ = 0;
    Clock::time_point opened_{};
    std::uint64_t shown_ = 0;
    // How the last dialogs ended, by number: answered or not.
    std::map<std::uint64_t, bool> ended_;
    std::vector<Waiter> waiters_;
    // The collections the station's entries are (or would be) in, as the
    // last ask found them; the back-off ends when one of them is unlocked.
    std::set<std::string> watched_collections_;
    // During the back-off: watched collections that reported a change since
    // (their Locked is read at the next ask), and collections created since.
    Clock::time_point until_{};
    std::uint64_t back_off_ = 0;  // counts back-offs, so a late check cannot end a newer one
    std::set<std::string> changed_;
    std::set<std::string> created_;
};

}  // namespace zelmorant::credentials
