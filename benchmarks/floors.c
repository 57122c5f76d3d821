/* _kavno_floors: the least that each kind of kavno entry can cost, as plain C with the same calling convention and
 * the same kind of result, and the callgrind client requests that let benchmarks/ir.py count the instructions of
 * one loop inside a running interpreter. Built beside the test extension, never shipped.
 *
 * A floor reads its arguments as any implementation must (the text's bytes, the int's value, the datetime's fields
 * and zone), and then does no work of its own: it returns a fixed result of the right kind. The record floors are a
 * C type of their own with kavno's Candle layout, a series over NumPy columns that makes one such record a step
 * (both times broken into calendar fields, the code copied), and a factory that converts and copies the same
 * keywords as kavno_feed.make_candle; none of it shares code with kavno. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <datetime.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <valgrind/callgrind.h>

/* A call through METH_FASTCALL | METH_KEYWORDS that does nothing. */
static PyObject *noop(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Py_RETURN_NONE;
}

static PyObject *utc_datetime_at(int microsecond) {
    return PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(2024, 3, 15, 10, 30, 0, microsecond,
                                                          PyDateTimeAPI->TimeZone_UTC, 0, PyDateTimeAPI->DateTimeType);
}

static int one_argument(Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs == 1 && kwnames == NULL) return 1;
    PyErr_SetString(PyExc_TypeError, "a floor takes one positional argument");
    return 0;
}

/* The fields of an aware datetime in UTC, read as date_to_str and truncate_to_day must; -1 with an exception. */
static int read_utc_datetime(PyObject *value, int *fields) {
    if (!PyDateTime_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "expected a datetime");
        return -1;
    }
    if (PyDateTime_DATE_GET_TZINFO(value) != PyDateTime_TimeZone_UTC) {
        PyErr_SetString(PyExc_ValueError, "expected datetime.timezone.utc");
        return -1;
    }
    fields[0] = PyDateTime_GET_YEAR(value);
    fields[1] = PyDateTime_GET_MONTH(value);
    fields[2] = PyDateTime_GET_DAY(value);
    fields[3] = PyDateTime_DATE_GET_HOUR(value);
    fields[4] = PyDateTime_DATE_GET_MINUTE(value);
    fields[5] = PyDateTime_DATE_GET_SECOND(value);
    fields[6] = PyDateTime_DATE_GET_MICROSECOND(value);
    return 0;
}

/* str_to_date's floor: the text's UTF-8 bytes read, a fixed UTC datetime returned. */
static PyObject *datetime_from_str(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (!one_argument(nargs, kwnames)) return NULL;
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(args[0], &size);
    if (text == NULL) return NULL;
    return utc_datetime_at(size > 0 && text[0] == '+');
}

/* ms_to_date's floor: the int's value read (the cheapest public way for one of two digits, as today's
 * timestamps are), a UTC datetime of a fixed date with its milliseconds. */
static PyObject *datetime_from_int(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (!one_argument(nargs, kwnames)) return NULL;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(args[0], &overflow);
    if ((value == -1 && PyErr_Occurred()) || overflow != 0) return NULL;
    return utc_datetime_at((int)(value % 1000 + 1000) % 1000 * 1000);
}

/* truncate_to_day's floor: the datetime's fields read, the datetime of its date returned. */
static PyObject *datetime_from_datetime(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    int fields[7];
    if (!one_argument(nargs, kwnames) || read_utc_datetime(args[0], fields) < 0) return NULL;
    return PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(fields[0], fields[1], fields[2], 0, 0, 0, 0,
                                                          PyDateTimeAPI->TimeZone_UTC, 0, PyDateTimeAPI->DateTimeType);
}

static PyObject *ascii_text(const char *text, Py_ssize_t size) {
    PyObject *result = PyUnicode_New(size, 127);
    if (result != NULL) memcpy(PyUnicode_DATA(result), text, (size_t)size);
    return result;
}

/* date_to_str's floors: the datetime's fields read, a fixed 25- or 32-character ASCII str returned (the two lengths
 * date_to_str gives). */
static PyObject *str25(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    int fields[7];
    if (!one_argument(nargs, kwnames) || read_utc_datetime(args[0], fields) < 0) return NULL;
    return ascii_text("2024-01-02T03:04:05+00:00", 25);
}

static PyObject *str32(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    int fields[7];
    if (!one_argument(nargs, kwnames) || read_utc_datetime(args[0], fields) < 0) return NULL;
    return ascii_text("2024-01-02T03:04:05.123456+00:00", 32);
}

/* safe_float's floor: the float and the count of decimals read, the float returned anew. */
static PyObject *new_float(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs != 2 || kwnames != NULL) {
        PyErr_SetString(PyExc_TypeError, "new_float takes two positional arguments");
        return NULL;
    }
    const double value = PyFloat_AsDouble(args[0]);
    if (value == -1.0 && PyErr_Occurred()) return NULL;
    const unsigned long decimals = PyLong_AsUnsignedLong(args[1]);
    if (decimals == (unsigned long)-1 && PyErr_Occurred()) return NULL;
    return PyFloat_FromDouble(decimals > 4294967295UL ? 0.0 : value);
}

/* A call without arguments that reads the real-time clock and returns an int. */
static PyObject *clock_int(PyObject *self, PyObject *unused) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return PyLong_FromLongLong((long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

/* A call without arguments that reads the real-time clock and returns a datetime (fields fixed). */
static PyObject *clock_datetime(PyObject *self, PyObject *unused) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return utc_datetime_at((int)(now.tv_nsec / 1000000000));
}

/* ---- A candle record of kavno's layout -------------------------------------------------------------------- */

typedef struct {
    int32_t year;
    uint8_t month, day, hour, minute, second;
    uint32_t nanosecond;
} CalendarTime;

typedef struct {
    PyObject_HEAD
    uint8_t kind;
    char *code;  /* PyMem_Malloc'd, NUL-terminated */
    Py_ssize_t code_size;
    uint8_t interval;
    CalendarTime open_time, close_time;
    double open, high, low, close, volume, amount;
    int64_t trades;
} FloorCandle;

static PyTypeObject *candle_type = NULL;

/* Days since 1970-01-01 to a civil date, the textbook way (eras of 400 years). */
static void civil_from_days(int64_t days, CalendarTime *out) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_from_march = (5 * day_of_year + 2) / 153;
    out->day = (uint8_t)(day_of_year - (153 * month_from_march + 2) / 5 + 1);
    out->month = (uint8_t)(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
    out->year = (int32_t)(year_of_era + era * 400 + (out->month <= 2));
}

static void time_from_ms(int64_t milliseconds, CalendarTime *out) {
    int64_t days = milliseconds / 86400000, of_day = milliseconds % 86400000;
    if (of_day < 0) {
        of_day += 86400000;
        days -= 1;
    }
    civil_from_days(days, out);
    const int64_t seconds = of_day / 1000;
    out->hour = (uint8_t)(seconds / 3600);
    out->minute = (uint8_t)(seconds / 60 % 60);
    out->second = (uint8_t)(seconds % 60);
    out->nanosecond = (uint32_t)(of_day % 1000 * 1000000);
}

static FloorCandle *new_candle(const char *code, Py_ssize_t code_size) {
    FloorCandle *candle = (FloorCandle *)candle_type->tp_alloc(candle_type, 0);
    if (candle == NULL) return NULL;
    candle->code = PyMem_Malloc((size_t)code_size + 1);
    if (candle->code == NULL) {
        Py_DECREF(candle);
        return (FloorCandle *)PyErr_NoMemory();
    }
    memcpy(candle->code, code, (size_t)code_size);
    candle->code[code_size] = '\0';
    candle->code_size = code_size;
    return candle;
}

static void candle_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyMem_Free(((FloorCandle *)self)->code);
    type->tp_free(self);
    Py_DECREF(type);
}

static PyObject *candle_double(PyObject *self, void *offset) {
    return PyFloat_FromDouble(*(const double *)((const char *)self + (size_t)offset));
}

static PyGetSetDef candle_getset[] = {
    {"close", candle_double, NULL, NULL, (void *)offsetof(FloorCandle, close)},
    {"open", candle_double, NULL, NULL, (void *)offsetof(FloorCandle, open)},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyType_Slot candle_slots[] = {
    {Py_tp_dealloc, candle_dealloc},
    {Py_tp_getset, candle_getset},
    {0, NULL},
};

static PyType_Spec candle_spec = {"_kavno_floors.Candle", sizeof(FloorCandle), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, candle_slots};

/* new_candles(n): makes and drops n records from ready values, as the producer API's make_candle does natively. */
static PyObject *new_candles(PyObject *self, PyObject *count_object) {
    const Py_ssize_t count = PyLong_AsSsize_t(count_object);
    if (count == -1 && PyErr_Occurred()) return NULL;
    for (Py_ssize_t i = 0; i < count; ++i) {
        FloorCandle *candle = new_candle("BTCUSDT", 7);
        if (candle == NULL) return NULL;
        time_from_ms(1710498600000 + i * 60000, &candle->open_time);
        time_from_ms(1710498659999 + i * 60000, &candle->close_time);
        candle->open = 71000.0;
        candle->high = 71250.5;
        candle->low = 70990.0;
        candle->close = 71200.0;
        candle->volume = 12.5;
        candle->amount = 889000.0;
        candle->trades = 1204;
        Py_DECREF(candle);
    }
    Py_RETURN_NONE;
}

/* ---- A series over NumPy columns, stepped one record at a time ---------------------------------------------- */

enum { OPEN_TIME, OPEN, HIGH, LOW, CLOSE, VOLUME, COLUMNS };

typedef struct {
    PyObject_HEAD
    Py_buffer columns[COLUMNS];
    Py_ssize_t rows;
    char code[32];
    Py_ssize_t code_size;
} FloorSeries;

typedef struct {
    PyObject_HEAD
    FloorSeries *series;
    Py_ssize_t next;
} FloorIterator;

static PyTypeObject *series_type = NULL, *iterator_type = NULL;

/* Series(open_time_ms, open, high, low, close, volume, code): one-dimensional contiguous int64 and float64 columns. */
static PyObject *series_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *given[COLUMNS];
    const char *code = NULL;
    Py_ssize_t code_size = 0;
    if (!PyArg_ParseTuple(args, "OOOOOOs#", &given[0], &given[1], &given[2], &given[3], &given[4], &given[5], &code,
                          &code_size)) {
        return NULL;
    }
    if (code_size >= 32) {
        PyErr_SetString(PyExc_ValueError, "a code of at most 31 bytes");
        return NULL;
    }
    FloorSeries *series = (FloorSeries *)type->tp_alloc(type, 0);
    if (series == NULL) return NULL;
    for (int i = 0; i < COLUMNS; ++i) {
        if (PyObject_GetBuffer(given[i], &series->columns[i], PyBUF_C_CONTIGUOUS) < 0) {
            Py_DECREF(series);
            return NULL;
        }
        const Py_ssize_t rows = series->columns[i].len / 8;
        if (i > 0 && rows != series->rows) {
            Py_DECREF(series);
            PyErr_SetString(PyExc_ValueError, "columns of one length, 8 bytes an element");
            return NULL;
        }
        series->rows = rows;
    }
    memcpy(series->code, code, (size_t)code_size);
    series->code_size = code_size;
    return (PyObject *)series;
}

static void series_dealloc(PyObject *self) {
    FloorSeries *series = (FloorSeries *)self;
    PyTypeObject *type = Py_TYPE(self);
    for (int i = 0; i < COLUMNS; ++i) {
        if (series->columns[i].obj != NULL) PyBuffer_Release(&series->columns[i]);
    }
    type->tp_free(self);
    Py_DECREF(type);
}

static PyObject *series_iter(PyObject *self) {
    FloorIterator *iterator = PyObject_New(FloorIterator, iterator_type);
    if (iterator == NULL) return NULL;
    iterator->series = (FloorSeries *)Py_NewRef(self);
    iterator->next = 0;
    return (PyObject *)iterator;
}

static void iterator_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    Py_DECREF(((FloorIterator *)self)->series);
    PyObject_Free(self);
    Py_DECREF(type);
}

static double column_double(const FloorSeries *series, int column, Py_ssize_t row) {
    return ((const double *)series->columns[column].buf)[row];
}

static PyObject *iterator_next(PyObject *self) {
    FloorIterator *iterator = (FloorIterator *)self;
    const FloorSeries *series = iterator->series;
    if (iterator->next >= series->rows) return NULL;
    const Py_ssize_t row = iterator->next++;
    FloorCandle *candle = new_candle(series->code, series->code_size);
    if (candle == NULL) return NULL;
    const int64_t opened = ((const int64_t *)series->columns[OPEN_TIME].buf)[row];
    time_from_ms(opened, &candle->open_time);
    time_from_ms(opened + 59999, &candle->close_time);
    candle->open = column_double(series, OPEN, row);
    candle->high = column_double(series, HIGH, row);
    candle->low = column_double(series, LOW, row);
    candle->close = column_double(series, CLOSE, row);
    candle->volume = column_double(series, VOLUME, row);
    return (PyObject *)candle;
}

static PyType_Slot series_slots[] = {
    {Py_tp_new, series_new},
    {Py_tp_dealloc, series_dealloc},
    {Py_tp_iter, series_iter},
    {0, NULL},
};

static PyType_Spec series_spec = {"_kavno_floors.Series", sizeof(FloorSeries), 0, Py_TPFLAGS_DEFAULT, series_slots};

static PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, iterator_dealloc},
    {Py_tp_iter, PyObject_SelfIter},
    {Py_tp_iternext, iterator_next},
    {0, NULL},
};

static PyType_Spec iterator_spec = {"_kavno_floors.SeriesIterator", sizeof(FloorIterator), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, iterator_slots};

/* ---- A factory of keywords ---------------------------------------------------------------------------------- */

enum { KIND, CODE, INTERVAL, OPEN_TIME_KW, CLOSE_TIME_KW, OPEN_KW, HIGH_KW, LOW_KW, CLOSE_KW, VOLUME_KW, AMOUNT_KW,
       TRADES_KW, KEYWORDS };
static const char *const keyword_names[KEYWORDS] = {"kind", "code", "interval", "open_time", "close_time", "open",
                                                     "high", "low", "close", "volume", "amount", "trades"};
static PyObject *keywords[KEYWORDS];

/* A small enumeration value: an int, or anything int() takes (kavno's members). */
static int read_member(PyObject *value, int members, uint8_t *out) {
    PyObject *number = PyLong_CheckExact(value) ? Py_NewRef(value) : PyNumber_Long(value);
    if (number == NULL) return -1;
    const long read = PyLong_AsLong(number);
    Py_DECREF(number);
    if (read == -1 && PyErr_Occurred()) return -1;
    if (read < 0 || read >= members) {
        PyErr_SetString(PyExc_ValueError, "not a member value");
        return -1;
    }
    *out = (uint8_t)read;
    return 0;
}

/* A date field: an aware datetime in UTC, its calendar fields taken as they are, or an int of milliseconds. */
static int read_time(PyObject *value, CalendarTime *out) {
    if (PyLong_Check(value)) {
        const long long milliseconds = PyLong_AsLongLong(value);
        if (milliseconds == -1 && PyErr_Occurred()) return -1;
        time_from_ms(milliseconds, out);
        return 0;
    }
    int fields[7];
    if (read_utc_datetime(value, fields) < 0) return -1;
    *out = (CalendarTime){fields[0], (uint8_t)fields[1], (uint8_t)fields[2], (uint8_t)fields[3], (uint8_t)fields[4],
                          (uint8_t)fields[5], (uint32_t)fields[6] * 1000u};
    return 0;
}

static int read_double(PyObject *value, double *out) {
    *out = PyFloat_AsDouble(value);
    return *out == -1.0 && PyErr_Occurred() ? -1 : 0;
}

/* make_candle(*, kind, code, interval, open_time, close_time, open, high, low, close, volume, amount, trades):
 * every keyword required, each converted as kavno_feed converts it, the code copied into a new record. */
static PyObject *make_candle(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *given[KEYWORDS] = {NULL};
    const Py_ssize_t count = kwnames == NULL ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs != 0 || count != KEYWORDS) {
        PyErr_SetString(PyExc_TypeError, "make_candle takes its twelve fields as keywords");
        return NULL;
    }
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, k);
        int slot = 0;
        while (slot < KEYWORDS && keywords[slot] != name) ++slot;  /* the caller's names are interned */
        if (slot == KEYWORDS) {
            for (slot = 0; slot < KEYWORDS && PyUnicode_Compare(keywords[slot], name) != 0; ++slot) {
            }
        }
        if (slot == KEYWORDS || given[slot] != NULL) {
            PyErr_Format(PyExc_TypeError, "make_candle: unexpected or repeated keyword %R", name);
            return NULL;
        }
        given[slot] = args[k];
    }
    Py_ssize_t code_size = 0;
    const char *code = PyUnicode_AsUTF8AndSize(given[CODE], &code_size);
    if (code == NULL) return NULL;
    uint8_t kind = 0, interval = 0;
    CalendarTime opened, closed;
    double numbers[6];
    for (int i = 0; i < 6; ++i) {
        if (read_double(given[OPEN_KW + i], &numbers[i]) < 0) return NULL;
    }
    const long long trades = PyLong_AsLongLong(given[TRADES_KW]);
    if ((trades == -1 && PyErr_Occurred()) || read_member(given[KIND], 2, &kind) < 0 ||
        read_member(given[INTERVAL], 5, &interval) < 0 || read_time(given[OPEN_TIME_KW], &opened) < 0 ||
        read_time(given[CLOSE_TIME_KW], &closed) < 0) {
        return NULL;
    }
    FloorCandle *candle = new_candle(code, code_size);
    if (candle == NULL) return NULL;
    candle->kind = kind;
    candle->interval = interval;
    candle->open_time = opened;
    candle->close_time = closed;
    candle->open = numbers[0];
    candle->high = numbers[1];
    candle->low = numbers[2];
    candle->close = numbers[3];
    candle->volume = numbers[4];
    candle->amount = numbers[5];
    candle->trades = trades;
    return (PyObject *)candle;
}

/* ---- callgrind ---------------------------------------------------------------------------------------------- */

static PyObject *callgrind_zero(PyObject *self, PyObject *unused) {
    CALLGRIND_ZERO_STATS;
    Py_RETURN_NONE;
}

static PyObject *callgrind_dump(PyObject *self, PyObject *unused) {
    CALLGRIND_DUMP_STATS;
    Py_RETURN_NONE;
}

static PyObject *running_on_valgrind(PyObject *self, PyObject *unused) {
    return PyBool_FromLong(RUNNING_ON_VALGRIND);
}

/* csv_floor.cpp: the floor of reading a CSV file of bars, in C++ for std::from_chars. */
PyObject *csv_from_chars(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

#define FASTCALL(name) {#name, (PyCFunction)(void (*)(void))name, METH_FASTCALL | METH_KEYWORDS, NULL}

static PyMethodDef methods[] = {
    FASTCALL(noop),
    FASTCALL(datetime_from_str),
    FASTCALL(datetime_from_int),
    FASTCALL(datetime_from_datetime),
    FASTCALL(str25),
    FASTCALL(str32),
    FASTCALL(new_float),
    FASTCALL(make_candle),
    FASTCALL(csv_from_chars),
    {"new_candles", new_candles, METH_O, NULL},
    {"clock_int", clock_int, METH_NOARGS, NULL},
    {"clock_datetime", clock_datetime, METH_NOARGS, NULL},
    {"callgrind_zero", callgrind_zero, METH_NOARGS, NULL},
    {"callgrind_dump", callgrind_dump, METH_NOARGS, NULL},
    {"running_on_valgrind", running_on_valgrind, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_kavno_floors",
                                        "The cost floors of kavno's entries, for the benchmarks.", -1, methods,
                                        NULL, NULL, NULL, NULL};

static PyTypeObject *add_type(PyObject *module, PyType_Spec *spec) {
    PyObject *type = PyType_FromSpec(spec);
    if (type == NULL || PyModule_AddObjectRef(module, strrchr(spec->name, '.') + 1, type) < 0) {
        Py_XDECREF(type);
        return NULL;
    }
    return (PyTypeObject *)type;  /* kept for the process, as the module keeps it */
}

PyMODINIT_FUNC PyInit__kavno_floors(void) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == NULL) return NULL;
    for (int i = 0; i < KEYWORDS; ++i) {
        if ((keywords[i] = PyUnicode_InternFromString(keyword_names[i])) == NULL) return NULL;
    }
    PyObject *module = PyModule_Create(&definition);
    if (module == NULL) return NULL;
#ifdef Py_GIL_DISABLED
    if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return NULL;
    }
#endif
    if ((candle_type = add_type(module, &candle_spec)) == NULL || (series_type = add_type(module, &series_spec)) == NULL ||
        (iterator_type = add_type(module, &iterator_spec)) == NULL) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
