# Trace templates of hubd (component _MCD): the message trace's record and
# the state dumps of hubtrace "regs" and "olists". Data records bind one
# parameter per block; "id:n" formats block n of a record by itself.
311 "msgs: record %u of a block of kind %u"

# "olists": the observation controls, their groups (one per variable
# class), each group's list per manager and the batches that wait for
# their first rate.
217 "olists: %u observation controls"
218 "olists: control every %g s, %u groups"
220 "olists: group %s, %u manager lists"
219 "olists: manager %u: %u scheduled, %u immediate, %u waiting batches"
223 "olists: manager %u batch of %u variables waiting for its first rate"
221 "olists: scheduled variable, attribute id %u"
222 "olists: immediate variable, attribute id %u"
224 "olists: waiting variable, attribute id %u"
225 "olists: filling variable, attribute id %u"
226 "obsv: sampled variable, attribute id %u"

# A variable instance: its class and attribute, its state and handle, then
# its value and previous value by data type.
312 "  %s %s"
312:2 "  flags 0x%04hx, queries %hu, cell 0x%08x"
312:3 "  handle %r"
313 "  value %d, previous %d"
314 "  value %u, previous %u"
315 "  value %lld, previous %lld"
316 "  value %llu, previous %llu"
317 "  value %g, previous %g"
318 "  value %g, previous %g"
319 "  value of %u bytes"

# A cached persistent attribute: its name, users, flags and length, then
# its value by data type.
320 "  %s, %u users, flags 0x%02x, length %u"
321 "  value %d"
322 "  value %u"
323 "  value %lld"
324 "  value %llu"
325 "  value %g"
326 "  value %g"
327 "  value of %u bytes"

# "regs": per registration its kind and class, then its ctb index,
# sequence, registration id and ctb flags, its counts of event resources
# and links, its options and their names, and its event and re-arm
# expressions and the client's program.
328 "regs: %s, class %s"
328:2 "  ctb %u, sequence %u, id 0x%08x, flags 0x%08x"
328:3 "  %u event resources, %u links"
328:4 "  options 0x%x"
328:5 "  options %s"
328:6 "  expression \"%s\""
328:7 "  re-arm \"%s\""
328:8 "  program %s"
329 "  selection \"%s\""
330 "  %u event resources"
331 "  event resource %r"
332 "  linked variable, attribute id %u"
333 "  cached attribute, id %u"
