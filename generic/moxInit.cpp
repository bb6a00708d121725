// moxInit.cpp: library start-up of an interpreter (Mox_Init), which
// finds and sources the script library's init.mox.
//
// The search is itself a script so that a host may define its own moxInit
// procedure first and take over.
#include "moxInt.h"

// Runs an optional host script and then the built-in search script, which sources the first
// init.mox that loads without error. The host script is one pointer shared by every interpreter in
// the process, so it has to be set before Mox_Init is called. The built-in script defines moxInit
// only if no such command exists, then calls it; the procedure deletes itself before searching.
static const char *preInitScript;

// Candidates are scripts evaluated in order, each yielding a directory; a
// candidate that does not apply says `continue`.
static const char initScript[] = R"MOX(
if {[namespace which -command moxInit] eq ""} {
    proc moxInit {} {
        global mox_libPath mox_library env moxDefaultLibrary
        rename moxInit {}
        set scripts {}
        if {[info exists mox_library]} {
            lappend scripts {set mox_library}
        } else {
            if {[info exists env(MOX_LIBRARY)] && $env(MOX_LIBRARY) ne ""} {
                lappend scripts {set env(MOX_LIBRARY)}
                lappend scripts {
                    if {![regexp {^mox(.*)$} [file tail $env(MOX_LIBRARY)] -> tail]
                            || $tail eq [info moxversion]} {
                        continue
                    }
                    file join [file dirname $env(MOX_LIBRARY)] mox[info moxversion]
                }
            }
            if {[info exists moxDefaultLibrary]} {
                lappend scripts {set moxDefaultLibrary}
            } else {
                lappend scripts {::mox::pkgconfig get scriptdir,runtime}
            }
            lappend scripts {
                set parentDir [file dirname [file dirname [info nameofexecutable]]]
                set grandParentDir [file dirname $parentDir]
                file join $parentDir lib mox[info moxversion]
            } {file join $grandParentDir lib mox[info moxversion]} \
              {file join $parentDir library} \
              {file join $grandParentDir library} \
              {file join $grandParentDir mox[info patchlevel] library} \
              {file join [file dirname $grandParentDir] mox[info patchlevel] library}
            if {[info exists mox_libPath] && [catch {llength $mox_libPath} count] == 0} {
                for {set i 0} {$i < $count} {incr i} {
                    lappend scripts [list lindex $mox_libPath $i]
                }
            }
        }
        set dirs {}
        set errors {}
        foreach script $scripts {
            set dir [eval $script]
            lappend dirs $dir
            set mox_library $dir
            set moxfile [file join $dir init.mox]
            if {![file exists $moxfile]} {
                continue
            }
            if {[catch {uplevel #0 [list source $moxfile]} message options]} {
                append errors "$moxfile: $message\n"
                append errors "[dict get $options -errorinfo]\n"
                continue
            }
            unset -nocomplain moxDefaultLibrary
            return
        }
        unset -nocomplain moxDefaultLibrary
        set message "Can't find a usable init.mox in the following directories: \n"
        append message "    $dirs\n\n"
        append message "$errors\n\n"
        append message "This probably means that Mox wasn't installed properly.\n"
        error $message
    }
}
moxInit
)MOX";

// Keeps the pointer, not a copy, so the text must stay valid for every later Mox_Init. Null turns
// the step off, and the returned pointer lets a caller put the previous script back.
const char *MoxSetPreInitScript(const char *script)
{
    const char *previous = preInitScript;
    preInitScript = script;
    return previous;
}

extern "C" int Mox_Init(Mox_Interp *interp)
{
    // Runs first so that a moxInit defined here is the one called below. Only MOX_ERROR stops
    // start-up; other codes fall through to the search.
    if (preInitScript != nullptr && Mox_EvalEx(interp, preInitScript, -1, 0) == MOX_ERROR) {
        return MOX_ERROR;
    }
    // An mox_library that is already set is the sole candidate. Otherwise, with version 8.6 and
    // MOX_LIBRARY=/opt/mox8.5, /opt/mox8.5 is tried first and then the sibling /opt/mox8.6. The
    // executable-relative candidates must keep their order, since the first sets parentDir and
    // grandParentDir for the rest. If all fail, the error lists the directories tried.
    return Mox_EvalEx(interp, initScript, -1, MOX_EVAL_GLOBAL);
}
