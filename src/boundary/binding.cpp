// Argument collection for calls that are not simply all-positional and complete. The checks run in a fixed
// order: too many positional arguments, then the keywords as passed, then missing arguments.
#include "boundary/binding.hpp"

#include "boundary/errors.hpp"

#include <vector>

namespace kavno {

// Builds the text as the name, the parameters joined by ", " inside parentheses, then the
// "\n--\n\n" separator and the docstring. For name "f" and params {"a", "b"} it gives "f(a,
// b)\n--\n\n" followed by doc, and with no params "f()\n--\n\n".
std::string FunctionDescription::doc_with_signature() const {
    std::string text(name);
    text += '(';
    for (size_t i = 0; i < params.size(); ++i) {
        if (i != 0) text += ", ";
        text += params[i];
    }
    text += ")\n--\n\n";
    text += doc;
    return text;
}

namespace {

// The binding TypeErrors, written once for both binders: the module functions' (whose "takes" keeps "arguments"
// plural, as the functions have always said) and the keyword signatures' (CPython's own texts for a Python function
// of that signature).
namespace refusal {

std::string call_name(std::string_view function) { return std::string(function) + "()"; }

// "1 positional argument", "2 positional arguments".
std::string counted(std::size_t count, std::string_view what) {
    // A count of zero is also plural, "0 positional arguments"; only exactly one drops the "s".
    return std::to_string(count) + " " + std::string(what) + (count == 1 ? "" : "s");
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(std::span<const std::string_view> names) {
    // Every name after the first gets a separator: a comma only when there are more than two
    // names, then " and " before the last or " " otherwise. So three names gain commas before both
    // the second and the third.
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            if (names.size() > 2) text += ',';
            text += i + 1 == names.size() ? " and " : " ";
        }
        text += '\'';
        text += names[i];
        text += '\'';
    }
    return text;
}

Failure type_error(std::string message) { return Failure::of(PyExc_TypeError, std::move(message)); }

// "f() takes 2 positional arguments but 3 were given"; `takes` is what the function takes, worded by its binder.
Failure too_many(std::string_view function, std::string_view takes, std::size_t given, std::size_t keyword_only_given) {
    // With no keyword-only count the verb follows `given`: "1 was given", "3 were given".
    // Otherwise both counts are spelled out and the verb is always "were", as in "takes 1
    // positional argument but 2 positional arguments (and 1 keyword-only argument) were given".
    std::string message = call_name(function) + " takes " + std::string(takes) + " but ";
    if (keyword_only_given == 0) {
        message += std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    } else {
        message += counted(given, "positional argument") + " (and " +
                   counted(keyword_only_given, "keyword-only argument") + ") were given";
    }
    return type_error(std::move(message));
}

Failure unexpected_keyword(std::string_view function, PyObject* keyword) {
    return type_error(call_name(function) + " got an unexpected keyword argument '" + render(keyword) + "'");
}

Failure multiple_values(std::string_view function, std::string_view param) {
    return type_error(call_name(function) + " got multiple values for argument '" + std::string(param) + "'");
}

// "f() missing 2 required positional arguments: 'a' and 'b'"; `kind` is "positional" or "keyword-only".
Failure missing(std::string_view function, std::string_view kind, std::span<const std::string_view> names) {
    return type_error(call_name(function) + " missing " +
                      counted(names.size(), "required " + std::string(kind) + " argument") + ": " +
                      quoted_list(names));
}

}  // namespace refusal

// A keyword's text, or empty when it cannot be encoded (then it names no parameter).
std::string_view text_of(PyObject* keyword) {
    // An empty view stands for "no name" to both callers, whose loops stop at once on empty text,
    // so a keyword that is the empty string also matches no parameter.
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (text == nullptr) {
        PyErr_Clear();
        return {};
    }
    return {text, static_cast<std::size_t>(size)};
}

}  // namespace

PyResult<Done> collect_slow(std::string_view function, std::span<const std::string_view> params,
                            PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> slots) {
    // Every slot is reset first, so slots beyond the positional arguments start null and later
    // checks can treat null as "not given". The positional count is checked before any keyword is
    // read, which keeps args[positional + k] inside the vectorcall array, where keyword values
    // follow the positional ones.
    const size_t count = slots.size();
    const size_t positional = static_cast<size_t>(nargs);
    for (size_t i = 0; i < count; ++i) slots[i] = i < positional ? args[i] : nullptr;
    if (positional > count) {
        // "arguments" even for one parameter: these functions have always said so.
        return Unexpected(refusal::too_many(function, std::to_string(count) + " positional arguments", positional, 0));
    }
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        const std::string_view text = text_of(keyword);
        // `count` marks "no parameter of that name"; the first parameter whose name matches wins.
        size_t match = count;
        for (size_t i = 0; !text.empty() && i < count; ++i) {
            if (params[i] == text) {
                match = i;
                break;
            }
        }
        if (match == count) return Unexpected(refusal::unexpected_keyword(function, keyword));
        // The slot is already taken, by a positional argument or by an earlier keyword of the same
        // name.
        if (slots[match] != nullptr) return Unexpected(refusal::multiple_values(function, params[match]));
        slots[match] = args[positional + static_cast<size_t>(k)];
    }
    std::vector<std::string_view> missing;
    for (size_t i = 0; i < count; ++i) {
        if (slots[i] == nullptr) missing.push_back(params[i]);
    }
    // Every unfilled parameter is reported in parameter order and called "positional", since all
    // these parameters are positional-or-keyword.
    if (!missing.empty()) return Unexpected(refusal::missing(function, "positional", missing));
    return Done{};
}

namespace {

// Where an interned name is looked for: its address, mixed (objects are 16-byte aligned), within `mask`.
std::size_t slot_of(PyObject* name, std::size_t mask) {
    // The low four bits are dropped because alignment keeps them zero, and the product's bits from
    // 40 up are taken, so every address bit feeds the result. That leaves 24 bits, enough for any
    // table mask below 2^24.
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(name) >> 4) * 0x9E3779B97F4A7C15u >> 40) & mask;
}

}  // namespace

KeywordSignature::KeywordSignature(std::string_view function, std::vector<std::string_view> positional,
                                   std::vector<KeywordParam> keywords)
    : function_(function), positional_(std::move(positional)), keywords_(std::move(keywords)) {
    for (std::size_t i = 0; i < keywords_.size(); ++i) {
        // An explicit slot is kept as given; `in_order` becomes the parameter's own index among
        // the keyword-only ones.
        if (keywords_[i].slot == KeywordParam::in_order) keywords_[i].slot = i;
        required_count_ += keywords_[i].required;
    }
}

PyResult<Done> KeywordSignature::intern() {
    // Done once: a second call finds one interned name per parameter and returns at once.
    if (interned_.size() == keywords_.size()) return Done{};
    std::vector<Ref> made;
    for (const KeywordParam& keyword : keywords_) {
        auto name = adopt(PyUnicode_InternFromString(std::string(keyword.name).c_str()));
        if (!name) return Unexpected(std::move(name).error());
        made.push_back(std::move(name).value());
    }
    // The table starts at 8 slots and doubles until it is at least twice the number of names, so 5
    // names get 16 slots. At most half the slots are full, so a probe in keyword_index always
    // reaches an empty slot and stops.
    std::size_t size = 8;
    while (size < 2 * made.size()) size *= 2;
    std::vector<Slot> table(size);
    for (std::size_t i = 0; i < made.size(); ++i) {
        std::size_t at = slot_of(made[i].get(), size - 1);
        while (table[at].name != nullptr) at = (at + 1) & (size - 1);
        table[at] = {made[i].get(), i};
    }
    by_hash_ = std::move(table);
    // The names are handed over only after every one was made and the table built, so a failure
    // earlier leaves interned_ empty and intern() can be called again.
    for (Ref& name : made) interned_.push_back(name.release());
    return Done{};
}

// intern() must have succeeded first: the probe relies on by_hash_ being filled and sized to a
// power of two.
std::size_t KeywordSignature::keyword_index(PyObject* keyword) const {
    const Slot* table = by_hash_.data();
    const std::size_t mask = by_hash_.size() - 1;
    for (std::size_t at = slot_of(keyword, mask); table[at].name != nullptr; at = (at + 1) & mask) {
        if (table[at].name == keyword) [[likely]] return table[at].index;
    }
    // Not the interned name (a keyword made at run time, **{...} of such names): compared as text.
    const std::string_view text = text_of(keyword);
    for (std::size_t i = 0; !text.empty() && i < keywords_.size(); ++i) {
        if (keywords_[i].name == text) return i;
    }
    return keywords_.size();
}

// A keyword that names no keyword-only parameter: positional-only parameters passed by keyword (all of them
// named), or an unexpected keyword.
PyResult<Done> KeywordSignature::refuse_keyword(PyObject* keyword, PyObject* kwnames) const {
    // Every positional-only name passed by keyword is listed in parameter order, comma-separated
    // ("'data', 'code'"). Only when there is none is the one keyword that found no parameter named
    // as unexpected.
    std::string passed;
    for (std::string_view name : positional_) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            if (text_of(PyTuple_GET_ITEM(kwnames, k)) == name) {
                passed += (passed.empty() ? "'" : ", '") + std::string(name) + "'";
                break;
            }
        }
    }
    if (!passed.empty()) {
        return Unexpected(refusal::type_error(refusal::call_name(function_) +
                                              " got some positional-only arguments passed as keyword arguments: " +
                                              passed));
    }
    return Unexpected(refusal::unexpected_keyword(function_, keyword));
}

PyResult<Done> KeywordSignature::refuse_counts(std::size_t given, std::size_t keyword_only_given) const {
    const std::size_t positional = positional_.size();
    if (given > positional) {
        return Unexpected(refusal::too_many(function_, refusal::counted(positional, "positional argument"), given,
                                            keyword_only_given));
    }
    // Reached only when `given` differs from the positional count, so here it is smaller: with
    // positional {data, code} and one given, 'code' is reported missing.
    std::vector<std::string_view> missing(positional_.begin() + static_cast<std::ptrdiff_t>(given), positional_.end());
    return Unexpected(refusal::missing(function_, "positional", missing));
}

PyResult<Done> KeywordSignature::refuse_missing(std::span<PyObject* const> slots) const {
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < keywords_.size(); ++i) {
        // A keyword-only parameter's slot lies after all the positional slots, at the index it was
        // assigned in the constructor.
        if (keywords_[i].required && slots[positional_.size() + keywords_[i].slot] == nullptr) {
            missing.push_back(keywords_[i].name);
        }
    }
    return Unexpected(refusal::missing(function_, "keyword-only", missing));
}

PyResult<Done> KeywordSignature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                      std::span<PyObject*> slots) const {
    const std::size_t positional = positional_.size();
    const std::size_t given = static_cast<std::size_t>(nargs);
    // Positional slots past `given`, and all keyword-only slots, start null. Extra positional
    // arguments are never copied, and the count check below reports them.
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = i < positional && i < given ? args[i] : nullptr;
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const KeywordParam* params = keywords_.data();
    const std::size_t param_count = keywords_.size();
    PyObject** keyword_slots = slots.data() + positional;
    std::size_t required_given = 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        const std::size_t match = keyword_index(keyword);
        if (match == param_count) [[unlikely]] return refuse_keyword(keyword, kwnames);
        PyObject* value = args[given + static_cast<std::size_t>(k)];
        // Several parameters may name the same slot; each writes through it.
        PyObject*& slot = keyword_slots[params[match].slot];
        if (params[match].required) {
            required_given += slot == nullptr;  // each counted once, should a caller's names repeat
            slot = value;
        } else if (value != Py_None) {
            slot = value;
        }
    }
    // Keywords are checked before the positional count, so an unknown keyword is reported even
    // when the count is also wrong. Every keyword passed is counted as keyword-only for the
    // message.
    if (given != positional) [[unlikely]] return refuse_counts(given, static_cast<std::size_t>(keywords));
    // Only the count is compared here; refuse_missing then finds which required slots are still
    // null.
    if (required_given != required_count_) [[unlikely]] return refuse_missing(slots);
    return Done{};
}

std::string KeywordSignature::doc_with_signature(std::string_view doc) const {
    std::string text = std::string(function_) + "($module, ";
    for (std::string_view name : positional_) text += std::string(name) + ", ";
    // "/" appears only when there are positional parameters. "*" always does, so with no keyword
    // parameters the text ends "(…, *)".
    if (!positional_.empty()) text += "/, ";
    text += "*";
    for (const KeywordParam& keyword : keywords_) {
        text += ", " + std::string(keyword.name) + (keyword.required ? "" : "=None");
    }
    text += ")\n--\n\n";
    text += doc;
    return text;
}

}  // namespace kavno
