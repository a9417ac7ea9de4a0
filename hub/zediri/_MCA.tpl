# Records whose id the build cannot find in the sources; kept by hand,
# after the generated entries. The "#:" line declares which function
# writes the range: the build refuses a computed id outside it, and a
# named id inside it.
# unreg_form: 93 plus 4 per calling form (bp, ap, bc, ac); per form the
# entry, the entry's arguments, the exit and the exit's result.
#: ids 93-108 unreg_form
93 "register.cc: mc_unreg_event_bp_1 (unreg_form) entry"
94 "register.cc: mc_unreg_event_bp_1 (unreg_form) entry arguments"
95 "register.cc: mc_unreg_event_bp_1 (unreg_form) exit"
96 "register.cc: mc_unreg_event_bp_1 (unreg_form) exit result"
97 "register.cc: mc_unreg_event_ap_1 (unreg_form) entry"
98 "register.cc: mc_unreg_event_ap_1 (unreg_form) entry arguments"
99 "register.cc: mc_unreg_event_ap_1 (unreg_form) exit"
100 "register.cc: mc_unreg_event_ap_1 (unreg_form) exit result"
101 "register.cc: mc_unreg_event_bc_1 (unreg_form) entry"
102 "register.cc: mc_unreg_event_bc_1 (unreg_form) entry arguments"
103 "register.cc: mc_unreg_event_bc_1 (unreg_form) exit"
104 "register.cc: mc_unreg_event_bc_1 (unreg_form) exit result"
105 "register.cc: mc_unreg_event_ac_1 (unreg_form) entry"
106 "register.cc: mc_unreg_event_ac_1 (unreg_form) entry arguments"
107 "register.cc: mc_unreg_event_ac_1 (unreg_form) exit"
108 "register.cc: mc_unreg_event_ac_1 (unreg_form) exit result"
