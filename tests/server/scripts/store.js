// The store through its ProgID, as a JScript client uses it, run by the system's cscript.
// Every check that fails prints a line; the exit code is the number of failed checks.
//   cscript //nologo store.js             the checks
//   cscript //nologo store.js add NAME    adds one record (kind 9, NAME) and ends: the other
//                                         process whose record the checks must see
var kProgId = "KivUidTsbIf.KivUidTsb";
var E_INVALIDARG = 0x80070057 | 0;  // as a signed 32-bit number, as JScript's error numbers are
var failures = 0;
function check(ok, what) {
  if (!ok) {
    WScript.Echo("FAILED: " + what);
    failures++;
  }
}
// A time crosses as DATE: days from 1899-12-30 00:00 UTC. JScript gives a number to a DATE
// argument; GetUidRecord gives the times back as such numbers.
function oleDate(ms) { return ms / 86400000 + 25569; }
function ms(date) { return (date - 25569) * 86400000; }
function list(ids) { return new VBArray(ids).toArray(); }

var t1 = oleDate(Date.UTC(2026, 0, 2, 3, 4, 5));
var t2 = oleDate(Date.UTC(2026, 11, 31, 23, 59, 58));

if (WScript.Arguments.length == 2 && WScript.Arguments(0) == "add") {
  var other = new ActiveXObject(kProgId);
  other.AddUid(0, 9, WScript.Arguments(1), t1, t2);
  WScript.Quit(0);
}

var store = new ActiveXObject(kProgId);
var versioned = new ActiveXObject(kProgId + ".1");
var live = store.GetUidCount();
var gone = store.GetDeletedUidCount();

// Added, then found: the same identifier, one record.
var id = store.AddUid(0, 7, "js photo", t1, t2);
check(typeof id == "string", "AddUid gives the identifier as text, not " + typeof id);
check(id != "0" && id != "", "AddUid gives an identifier: " + id);
check(store.AddUid(9, 7, "js photo", t1, t2) == id, "the same key again finds the record");
check(store.GetUidCount() == live + 1, "one record more");
check(store.FindUid(0, 7, "js photo", t1) == id, "FindUid finds it");
check(store.FindUid(0, 7, "js nothing", t1) == "0", "FindUid of no record gives \"0\"");
check(versioned.FindUid(0, 7, "js photo", t1) == id, "the versioned ProgID gives the same store");

// Read back: JScript has no out-parameters, so the record comes as one array.
var fields = list(store.GetUidRecord(id));
check(fields.length == 4, "GetUidRecord gives four fields");
check(fields[0] == 7, "kind " + fields[0]);
check(fields[1] == "js photo", "name " + fields[1]);
// The store keeps a time to the millisecond, as its data file does.
function sameMs(a, b) { return Math.round(ms(a)) == Math.round(ms(b)); }
check(sameMs(fields[2], t1), "time1 " + new Date(ms(fields[2])));
check(sameMs(fields[3], t2), "time2 " + new Date(ms(fields[3])));
check(store.GetUidRecord("18446744073709551615") === undefined,
      "GetUidRecord of no record is Empty");

// Lists, delete, restore, purge.
var second = store.AddUid(0, 7, "js second", t1, t2);
var ids = list(store.GetUidList());
check(ids.length >= 2, "GetUidList holds both");
check(ids[ids.length - 2] == id && ids[ids.length - 1] == second, "ascending, the new ones last");
check(store.DeleteUid(id, false) === true, "DeleteUid finds the record");
check(store.IsUidDeleted(id) == 1, "IsUidDeleted after DeleteUid");
check(store.GetDeletedUidCount() == gone + 1, "one deleted record more");
ids = list(store.GetDeletedUidList());
check(ids[ids.length - 1] == id, "GetDeletedUidList holds it");
check(store.SetUidState(id, 1, 0) === true, "SetUidState restores it");
check(store.IsUidDeleted(id) == 0, "live again");
check(store.SetUidState(id, 1, 0) === false, "restoring a live record changes nothing");
check(store.DeleteUid(second, true) === true, "DeleteUid with purge");
check(store.GetUidCount() == live + 1, "the purged record is gone from the count");
// A JScript array of identifiers, texts or small numbers.
var four = store.AddUid(0, 7, "js four", t1, t2);
var five = store.AddUid(0, 7, "js five", t1, t2);
check(store.DeleteUids([four, Number(five)], true) === true, "DeleteUids with a JScript array");
check(store.FindUid(0, 7, "js four", t1) == "0" && store.FindUid(0, 7, "js five", t1) == "0",
      "both purged");
var third = store.AddUid(0, 7, "js third", t1, t2);
// A list from the store goes back as it came.
var both = store.GetUidList();
check(store.DeleteUids(both, false) === true, "DeleteUids with the store's own list");
check(store.GetUidCount() == 0, "DeleteUids deleted every live record");
check(store.IsUidDeleted(third) == 1, "the third among them");
// Many records in one call: a row per record, (i, 0) the identifier, (i, 1) the result.
var rows = new VBArray(store.AddUids([7, 7], ["js bulk a", "js bulk b"], [t1, t1], [t2, t2]));
check(rows.dimensions() == 2 && rows.ubound(1) == 1 && rows.ubound(2) == 1,
      "AddUids gives two rows of two");
var bulkA = rows.getItem(0, 0);
check(typeof bulkA == "string" && bulkA != "0" && rows.getItem(0, 1) == 0,
      "AddUids added the first: " + bulkA + " " + rows.getItem(0, 1));
check(rows.getItem(1, 0) != bulkA && rows.getItem(1, 1) == 0,
      "and the second: " + rows.getItem(1, 0) + " " + rows.getItem(1, 1));
rows = new VBArray(store.FindUids([7, 7], ["js bulk a", "js none"], [t1, t1]));
check(rows.getItem(0, 0) == bulkA && rows.getItem(0, 1) == 0,
      "FindUids finds it: " + rows.getItem(0, 0) + " " + rows.getItem(0, 1));
check(rows.getItem(1, 0) == "0" && rows.getItem(1, 1) == 1,
      "FindUids of no record: " + rows.getItem(1, 0) + " " + rows.getItem(1, 1));
check(store.Flush() === true, "Flush saves the changes");

// A record that another process adds is seen here.
var shell = new ActiveXObject("WScript.Shell");
var rc = shell.Run("cscript //nologo \"" + WScript.ScriptFullName + "\" add \"js other\"", 0, true);
check(rc == 0, "the other process ran: " + rc);
check(store.FindUid(0, 9, "js other", t1) != "0", "the other process's record is found");

// A bad argument is an exception whose description names the argument.
function failure(call) {
  try {
    call();
  } catch (e) {
    return e;
  }
  return null;
}
var e = failure(function () { store.DeleteUid("12x", false); });
check(e != null && e.number == E_INVALIDARG, "a bad id gives E_INVALIDARG: " + (e && e.number));
check(e != null && e.description.indexOf("argument id") >= 0,
      "the description names id: " + (e && e.description));
e = failure(function () { store.GetUidRecord("18446744073709551616"); });
check(e != null && e.description.indexOf("argument id") >= 0,
      "2^64 is no identifier: " + (e && e.description));
e = failure(function () { store.DeleteUids([third, "x"], false); });
check(e != null && e.description.indexOf("argument ids: element 1") >= 0,
      "a JScript array with no identifier at 1: " + (e && e.description));
e = failure(function () { store.AddUid(0, 7, "js bad", 0, t2); });
check(e != null && e.description.indexOf("argument time1") >= 0,
      "time1 0: " + (e && e.description));
e = failure(function () { store.AddUids([7], ["js bad"], [t1], [0]); });
check(e != null && e.description.indexOf("argument times2: element 0") >= 0,
      "AddUids names the element: " + (e && e.description));
check(store.FindUid(0, 7, "js bad", t1) == "0", "and adds nothing");

if (failures == 0) WScript.Echo("js: all checks passed");
WScript.Quit(failures);
