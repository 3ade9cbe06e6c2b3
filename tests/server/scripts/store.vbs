' The store through its ProgID, as a VBScript client uses it, run by the system's cscript.
' Every check that fails prints a line; the exit code is the number of failed checks.
'   cscript //nologo store.vbs             the checks
'   cscript //nologo store.vbs add NAME    adds one record (kind 9, NAME) and ends: the other
'                                          process whose record the checks must see
Option Explicit
Const kProgId = "KivUidTsbIf.KivUidTsb"
Const E_INVALIDARG = &H80070057
Dim failures: failures = 0
Sub Check(ok, what)
  If Not ok Then
    WScript.Echo "FAILED: " & what
    failures = failures + 1
  End If
End Sub

Dim t1, t2
t1 = DateSerial(2026, 1, 2) + TimeSerial(3, 4, 5)
t2 = DateSerial(2026, 12, 31) + TimeSerial(23, 59, 58)

If WScript.Arguments.Count = 2 Then
  If WScript.Arguments(0) = "add" Then
    Dim other: Set other = CreateObject(kProgId)
    other.AddUid 0, 9, WScript.Arguments(1), t1, t2
    WScript.Quit 0
  End If
End If

Dim store: Set store = CreateObject(kProgId)
Dim versioned: Set versioned = CreateObject(kProgId & ".1")
Dim live: live = store.GetUidCount()
Dim gone: gone = store.GetDeletedUidCount()

' Added, then found: the same identifier, one record.
Dim id: id = store.AddUid(0, 7, "vbs photo", t1, t2)
Check TypeName(id) = "String", "AddUid gives the identifier as text, not " & TypeName(id)
Check id <> "0" And id <> "", "AddUid gives an identifier: " & id
Check store.AddUid(9, 7, "vbs photo", t1, t2) = id, "the same key again finds the record"
Check store.GetUidCount() = live + 1, "one record more"
Check store.FindUid(0, 7, "vbs photo", t1) = id, "FindUid finds it"
Check store.FindUid(0, 7, "vbs nothing", t1) = "0", "FindUid of no record gives ""0"""
Check versioned.FindUid(0, 7, "vbs photo", t1) = id, "the versioned ProgID gives the same store"

' Read back: kind, name and times, through references and as one array.
Dim kind, name, time1, time2
time2 = store.GetUidInfo(id, kind, name, time1)
Check kind = 7, "GetUidInfo kind " & kind
Check name = "vbs photo", "GetUidInfo name " & name
Check time1 = t1, "GetUidInfo time1 " & time1
Check time2 = t2, "GetUidInfo time2 " & time2
Check VarType(time1) = vbDate, "time1 is a date"
Dim fields: fields = store.GetUidRecord(id)
Check UBound(fields) = 3, "GetUidRecord gives four fields"
Check fields(0) = 7 And fields(1) = "vbs photo" And fields(2) = t1 And fields(3) = t2, _
      "GetUidRecord fields " & fields(0) & ", " & fields(1) & ", " & fields(2) & ", " & fields(3)
Check IsEmpty(store.GetUidRecord("18446744073709551615")), "GetUidRecord of no record is Empty"

' Lists, delete, restore, purge.
Dim second: second = store.AddUid(0, 7, "vbs second", t1, t2)
Dim list: list = store.GetUidList()
Check UBound(list) >= 1, "GetUidList holds both"
Check list(UBound(list) - 1) = id And list(UBound(list)) = second, "ascending, the new ones last"
Check store.DeleteUid(id, False), "DeleteUid finds the record"
Check store.IsUidDeleted(id) = 1, "IsUidDeleted after DeleteUid"
Check store.GetDeletedUidCount() = gone + 1, "one deleted record more"
list = store.GetDeletedUidList()
Check list(UBound(list)) = id, "GetDeletedUidList holds it"
Check store.SetUidState(id, 1, 0), "SetUidState restores it"
Check store.IsUidDeleted(id) = 0, "live again"
Check Not store.SetUidState(id, 1, 0), "restoring a live record changes nothing"
Check store.DeleteUid(second, True), "DeleteUid with purge"
Check store.GetUidCount() = live + 1, "the purged record is gone from the count"
Dim third: third = store.AddUid(0, 7, "vbs third", t1, t2)
Check store.DeleteUids(Array(third, "18446744073709551615"), False), "DeleteUids with an array"
Check store.IsUidDeleted(third) = 1, "DeleteUids deleted it"
'' Many records in one call: a row per record, (i, 0) the identifier, (i, 1) the result.
Dim rows: rows = store.AddUids(Array(7, 7), Array("vbs bulk", "vbs photo"), Array(t1, t1), _
                               Array(t2, t2))
Check UBound(rows, 1) = 1 And UBound(rows, 2) = 1, "AddUids gives two rows of two"
Dim bulk: bulk = rows(0, 0)
Check TypeName(bulk) = "String" And bulk <> "0" And rows(0, 1) = 0, _
      "AddUids added the new record: " & bulk & " " & rows(0, 1)
Check rows(1, 0) = id And rows(1, 1) = 1, "and found the existing one: " & rows(1, 0) & " " & rows(1, 1)
rows = store.FindUids(Array(7, 7), Array("vbs bulk", "vbs none"), Array(t1, t1))
Check rows(0, 0) = bulk And rows(0, 1) = 0, "FindUids finds it: " & rows(0, 0) & " " & rows(0, 1)
Check rows(1, 0) = "0" And rows(1, 1) = 1, "FindUids of no record: " & rows(1, 0) & " " & rows(1, 1)
Check store.Flush(), "Flush saves the changes"

' A record that another process adds is seen here.
Dim shell: Set shell = CreateObject("WScript.Shell")
Dim rc: rc = shell.Run("cscript //nologo """ & WScript.ScriptFullName & """ add ""vbs other""", 0, True)
Check rc = 0, "the other process ran: " & rc
Check store.FindUid(0, 9, "vbs other", t1) <> "0", "the other process's record is found"

' A bad argument is a script error whose description names the argument.
On Error Resume Next
store.DeleteUid "12x", False
Check Err.Number = E_INVALIDARG, "a bad id gives E_INVALIDARG: " & Hex(Err.Number)
Check InStr(Err.Description, "argument id") > 0, "the description names id: " & Err.Description
Check Err.Source = kProgId, "the source is the ProgID: " & Err.Source
Err.Clear
store.AddUid 0, 7, "", t1, t2
Check InStr(Err.Description, "argument name") > 0, "an empty name: " & Err.Description
Err.Clear
store.DeleteUids 5, False
Check InStr(Err.Description, "argument ids") > 0, "a list that is none: " & Err.Description
Err.Clear
store.FindUids Array(7, 7), Array("vbs bulk", 5), Array(t1, t1)
Check InStr(Err.Description, "argument names: element 1") > 0, "FindUids names the element: " & _
      Err.Description
Err.Clear
On Error GoTo 0

If failures = 0 Then WScript.Echo "vbs: all checks passed"
WScript.Quit failures
