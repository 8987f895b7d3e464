#include "credentials/keyring_dialog.hpp"

#include "credentials/key_store_worker.hpp"
#include "lib/secret/service.hpp"

namespace zelmorant::credentials {
namespace {

thread_local Asker t_asker = Asker::Background;
thread_local AskedByPerson* t_person = nullptr;

// Dialogs whose end is kept for a late when_ended.
constexpr std::size_t kEndsKept = 64;

std::chrono::milliseconds prompt_call_limit() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(KeyringDialog::kPromptCallLimit);
}

}  // namespace

Asker current_asker() {
    return t_asker;
}

AskedByPerson::AskedByPerson() : previous_(t_asker), outer_(t_person) {
    t_asker = Asker::Person;
    t_person = this;
}

AskedByPerson::~AskedByPerson() {
    t_asker = previous_;
    t_person = outer_;
}

KeyringDialog& KeyringDialog::instance() {
    // Never destroyed: the change watch's listener holds it.
    static auto* dialog = new KeyringDialog();
    return *dialog;
}

KeyringDialog::KeyringDialog() {
    auto& watch = secret::ChangeWatch::instance();
    watched_ = watch.active();
    watch.listen([this](const secret::ServiceEvent& event) { on_event(event); });
}

KeyringDialog::Clock::time_point KeyringDialog::now_locked() const {
    return clock_ ? clock_() : Clock::now();
}

// During the back-off, the watched collections that reported a change are
// read, and the default alias when collections were created since: either
// may end it. Calls of the service, so outside the lock; run on the
// key-store worker when such a change arrives (the bus's thread must not
// wait on the bus), and again before a dialog is asked for.
void KeyringDialog::check_back_off() {
    std::set<std::string> changed;
    std::set<std::string> created;
    std::uint64_t back_off = 0;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::BackOff) return;
        changed = std::move(changed_);
        changed_.clear();
        created = created_;  // the alias may name one of them only later
        back_off = back_off_;
    }
    bool ends = false;
    for (const auto& path : changed) {
        auto locked = secret::collection_locked(path);
        if (locked && !*locked) ends = true;
    }
    if (!ends && !created.empty()) {
        auto alias = secret::default_collection();
        if (alias && *alias && created.contains(**alias)) ends = true;
    }
    if (!ends) return;
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::BackOff && back_off_ == back_off) phase_ = Phase::Idle;
}

bool KeyringDialog::may_ask_locked(Asker asker, std::optional<secret::PromptRef>& stale) {
    const auto now = now_locked();
    switch (phase_) {
        case Phase::Raising:
            return false;
        case Phase::Open:
            // Without the signals an open dialog's end is never seen: once the
            // back-off's length has passed it is dismissed and asked again.
            if (watched_ || now - opened_ < kBackOff) {
                note_dialog_locked();
                return false;
            }
            stale = prompt_;
            return true;
        case Phase::BackOff:
            return asker == Asker::Person || now >= until_;
        case Phase::Idle:
            return true;
    }
    return false;
}

// An ask that needed no dialog (`answered`) or could not reach the service
// (the back-off starts), unless the phase moved on meanwhile.
void KeyringDialog::settle_raising(bool answered) {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Raising) return;
    if (answered)
        phase_ = Phase::Idle;
    else
        back_off_locked();
}

Result<AskOutcome> KeyringDialog::unlock(const std::vector<std::string>& paths) {
    check_back_off();
    std::optional<secret::PromptRef> stale;
    {
        std::lock_guard lock(mutex_);
        if (!may_ask_locked(current_asker(), stale)) return AskOutcome{};
        phase_ = Phase::Raising;
        watched_collections_.clear();
        for (const auto& path : paths) watched_collections_.insert(secret::collection_of(path));
    }
    if (stale) secret::dismiss_prompt(*stale);
    auto reply = secret::unlock(paths);
    if (!reply || !reply->prompt) {
        // Unlocked at once, or the service could not be asked.
        settle_raising(reply.has_value());
        if (!reply) return fail(reply.error());
        return AskOutcome{std::move(reply->unlocked), {}};
    }
    return show(*reply->prompt);
}

Result<AskOutcome> KeyringDialog::create_default() {
    check_back_off();
    std::optional<secret::PromptRef> stale;
    {
        std::lock_guard lock(mutex_);
        if (!may_ask_locked(current_asker(), stale)) return AskOutcome{};
        phase_ = Phase::Raising;
        watched_collections_.clear();  // none yet: the alias tells
    }
    if (stale) secret::dismiss_prompt(*stale);
    auto reply = secret::create_default_collection(kNewKeyringLabel);
    if (!reply || !reply->prompt) {
        settle_raising(reply.has_value());
        if (!reply) return fail(reply.error());
        AskOutcome made;
        if (reply->collection) made.ready.push_back(std::move(*reply->collection));
        return made;
    }
    return show(*reply->prompt);
}

// No lock is held across the calls: the dialog's answer may arrive, on the
// bus's own thread, before the call that showed it returns.
Result<AskOutcome> KeyringDialog::show(const secret::PromptRef& prompt) {
    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::Open;
        prompt_ = prompt;
        number_ = ++shown_;
        opened_ = now_locked();
        note_dialog_locked();
    }
    auto shown = secret::show_prompt(prompt, prompt_call_limit());
    if (shown) return AskOutcome{};
    // The dialog may be open all the same (a late answer): closed first, so
    // that it cannot stand beside the next one.
    secret::dismiss_prompt(prompt);
    std::vector<Waiter> ended;
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::Open && prompt_ == prompt) {
            end_locked(false, ended);
            back_off_locked();
        }
    }
    run(ended, false);
    return AskOutcome{{}, shown.error().chain_text()};
}

void KeyringDialog::back_off_locked() {
    phase_ = Phase::BackOff;
    until_ = now_locked() + kBackOff;
    ++back_off_;
    changed_.clear();
    created_.clear();
    prompt_ = {};
}

// The open dialog, for a person's call made on this thread.
void KeyringDialog::note_dialog_locked() const {
    if (t_person) t_person->dialog_ = number_;
}

// The open dialog ended; its waiters are handed out, to be run outside the
// lock.
void KeyringDialog::end_locked(bool answered, std::vector<Waiter>& ended) {
    ended_.insert_or_assign(number_, answered);
    while (ended_.size() > kEndsKept) ended_.erase(ended_.begin());
    prompt_ = {};
    phase_ = Phase::Idle;
    ended = std::move(waiters_);
    waiters_.clear();
}

void KeyringDialog::run(std::vector<Waiter>& ended, bool answered) {
    for (auto& [number, done] : ended) done(answered);
}

void KeyringDialog::on_event(const secret::ServiceEvent& event) {
    using Kind = secret::ServiceEvent::Kind;
    std::vector<Waiter> ended;
    bool answered = false;
    bool check = false;
    std::optional<secret::PromptRef> gone;
    {
        std::lock_guard lock(mutex_);
        switch (event.kind) {
            case Kind::PromptCompleted:
                if (phase_ != Phase::Open || prompt_ != secret::PromptRef{event.sender, event.path}) break;
                answered = !event.flag;
                end_locked(answered, ended);
                if (!answered) back_off_locked();
                break;
            case Kind::OwnerChanged:
                // A service that goes away never answers its dialog; a new
                // one is asked afresh.
                if (phase_ == Phase::Open) end_locked(false, ended);
                if (phase_ == Phase::BackOff && !event.sender.empty()) phase_ = Phase::Idle;
                break;
            case Kind::LockedChanged:
                if (phase_ == Phase::BackOff && !event.flag && watched_collections_.contains(event.path))
                    phase_ = Phase::Idle;
                break;
            case Kind::CollectionChanged:
                if (phase_ == Phase::BackOff && watched_collections_.contains(event.path)) {
                    changed_.insert(event.path);
                    check = true;
                }
                break;
            case Kind::CollectionCreated:
                if (phase_ == Phase::BackOff) {
                    created_.insert(event.path);
                    check = true;
                }
                break;
            case Kind::CollectionDeleted:
                // The dialog would unlock a keyring that is no more.
                if (phase_ == Phase::Open && watched_collections_.contains(event.path)) gone = prompt_;
                break;
            case Kind::PrompterGone:
                if (phase_ == Phase::Open) gone = prompt_;
                break;
            case Kind::Other:
                break;
        }
        if (gone) {
            end_locked(false, ended);
            back_off_locked();
        }
    }
    // Dismissed, in case its window stays up; its Completed finds it ended.
    if (gone) secret::dismiss_prompt(*gone);
    run(ended, answered);
    if (check)
        KeyStoreWorker::instance().submit(KeyStoreWorker::Clock::now() + kPromptCallLimit, [this](bool run) {
            if (run) check_back_off();
        });
}

std::optional<std::uint64_t> KeyringDialog::open_dialog() {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Open) return std::nullopt;
    return number_;
}

void KeyringDialog::when_ended(std::uint64_t number, std::function<void(bool answered)> done) {
    bool answered = false;
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::Open && number == number_) {
            waiters_.emplace_back(number, std::move(done));
            return;
        }
        const auto found = ended_.find(number);
        answered = found != ended_.end() && found->second;
    }
    done(answered);
}

std::uint64_t KeyringDialog::dialogs_shown() {
    std::lock_guard lock(mutex_);
    return shown_;
}

bool KeyringDialog::dialog_open() {
    std::lock_guard lock(mutex_);
    return phase_ == Phase::Open;
}

bool KeyringDialog::backing_off() {
    std::lock_guard lock(mutex_);
    return phase_ == Phase::BackOff && now_locked() < until_;
}

void KeyringDialog::set_clock(std::function<Clock::time_point()> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

void KeyringDialog::reset() {
    std::vector<Waiter> ended;
    {
        std::lock_guard lock(mutex_);
        ended = std::move(waiters_);
        waiters_.clear();
        phase_ = Phase::Idle;
        prompt_ = {};
        number_ = 0;
        shown_ = 0;
        ended_.clear();
        watched_collections_.clear();
        changed_.clear();
        created_.clear();
    }
    run(ended, false);
}

}  // namespace zelmorant::credentials
