#pragma once
// The device models check their own rules: a register invariant where it must hold, a shortcut
// against the slow path it saves. The checks are compiled into builds configured with
// SERIAL_TOOLS_CHECKS (the test, sanitizer and fuzzing builds, by default) and cost nothing in
// the others. A broken rule is a fault of this code, never of the user or the line: the check
// names the rule on stderr (each rule's text is found once in the tree) and aborts, so that
// the test that reached it fails.

namespace pc {

#ifdef SERIAL_TOOLS_CHECKS
inline constexpr bool model_checks = true;
#else
inline constexpr bool model_checks = false;
#endif

[[noreturn]] void model_check_failed(const char *rule);

// Aborts, naming `rule`, unless `holds`. Where working out `holds` costs more than a comparison
// of members, the caller puts it under `if constexpr (model_checks)`.
inline void model_check(bool holds, const char *rule)
{
    if constexpr (model_checks) {
        if (!holds) [[unlikely]]
            model_check_failed(rule);
    }
}

// The same for a rule found by a function that names the rule broken, or gives nullptr.
inline void model_check_broken(const char *broken_rule)
{
    model_check(broken_rule == nullptr, broken_rule);
}

}  // namespace pc
