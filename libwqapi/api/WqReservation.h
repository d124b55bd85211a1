// The reservation calls of the library that the reservation commands make:
// making a reservation (through this machine's schedule daemon), changing,
// removing and binding job steps to one (straight to the central manager),
// and the identifier and time helpers the commands share.
//
//   WQ_RESERVATION_PARAM p;
//   WqError* err = nullptr;
//   wq_init_reservation_param(WQ_API_VERSION, &err, &p);
//   p.start_time = "14:00"; p.duration = 60; ...
//   int rc = wq_make_reservation(WQ_API_VERSION, &err, &p);
//
// Each call returns 0 when the request was granted (make) or accepted
// (change, remove, bind); otherwise a reservation code (reservation_rc)
// with messages in *error (a new object the caller deletes) and for
// wq_error. -5 means the request was sent but no answer came: it may still
// have been granted.
#pragma once

#include "base/String.h"

class WqError;

// How the machines of a reservation are chosen (data_type).
enum WqReservationDataType {
    WQ_RES_BY_NODE = 4,      // data: the address of an int, the number of nodes
    WQ_RES_BY_HOSTLIST = 6,  // data: a null-ended host list (the one entry "all" for all)
    WQ_RES_BY_JOBSTEP = 9,   // data: the text [host.]jobid.stepid
    WQ_RES_BY_JCF = 10,      // data: the path of a job command file
};

struct WQ_RESERVATION_PARAM {
    char** ID;         // out: the identifier made, in a null-ended list (the caller frees it)
    char* start_time;  // [mm/dd[/[cc]yy] ]HH:MM
    int duration;      // minutes
    int data_type;     // WqReservationDataType
    void* data;
    int mode;       // 0x1 SHARED, 0x2 REMOVE_ON_IDLE
    char** users;   // null-ended, or null
    char** groups;  // null-ended, or null
    char* group;    // the owning group, or null for the user's default
};

// One change of wq_change_reservation: the change types of the change
// command, 0 to 20 (0 start time text, 1 minutes to move the start, 2 new
// duration, 3 minutes added to the duration, 4 number of nodes, 5 nodes to
// add, 6 host list, 7 hosts to add, 8 hosts to remove, 9 job step, 10 job
// command file, 11-13 users set/add/remove, 14-16 groups set/add/remove, 17
// shared, 18 remove on idle, 19 owner, 20 owning group). `data`: the text
// for 0, 9, 10, 19 and 20; a null-ended list for 6-8 and 11-16; the
// address of an int for the others.
struct WQ_RES_CHANGE_PARAM {
    int type;
    void* data;
};

struct WQ_BIND_PARAM {
    char** jobsteplist;  // [host.]jobid[.stepid], null-ended
    char* ID;            // the reservation for a bind; null for an unbind
    int unbind;          // 0 bind, 1 unbind
};

int wq_init_reservation_param(int version, WqError** error, WQ_RESERVATION_PARAM* parms);
int wq_make_reservation(int version, WqError** error, WQ_RESERVATION_PARAM* parms);
// `id` points at the identifier's text; `changes` is null-ended.
int wq_change_reservation(int version, WqError** error, char** id, WQ_RES_CHANGE_PARAM** changes);
// Each list null-ended, or null when not given; ids may be the one entry
// "all".
int wq_remove_reservation(int version, WqError** error, char** ids, char** users, char** hosts, char** groups);
// `binds` null-ended; its first record is sent.
int wq_bind(int version, WqError** error, WQ_BIND_PARAM** binds);

// Completes [host.]rid[.r] in place to host.rid.r (the host defaults to
// this machine). 0 done, -1 when the text is not such an identifier.
int formFullRid(String& id);
// Shortens an identifier in place to at most `width` characters: first
// the host's domain goes, then characters from the front.
void trunc_reservation_id(char* id, int width);
// [mm/dd[/[cc]yy] ]HH:MM[:SS] in local time to seconds since the epoch; a
// time alone is today's. Negative when the text is not such a time.
long cvt_dateTime_to_utc(const char* text, const char* command);
