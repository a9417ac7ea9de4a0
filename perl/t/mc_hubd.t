# PV::MC through hubd on the sandbox node (run by node_run): what the
# daemon answers itself, then every command kind on the test manager's
# class PV.Fixture (two resources at its start), each record read through
# its accessors and freed.
use strict;
use warnings;
use Test::More;
use PvTest;
use IO::Socket::UNIX;
use Time::HiRes ();
use PV::PV;
use PV::MC;

# One request line to the test manager's control socket and its answer
# line; the manager makes the socket once it runs (bounded: 10 s).
sub fixture_ctl {
    my ($request) = @_;
    my $sock;
    for (1 .. 100) {
        last if $sock = IO::Socket::UNIX->new(Peer => '/var/pv/fixture/FixtureRM.ctl');
        Time::HiRes::sleep(0.1);
    }
    return "no control socket: $!" unless $sock;
    print $sock "$request\n";
    my $answer = <$sock> // '';
    chomp $answer;
    return $answer;
}

my $none = PV::PV::contact_t->new;
my $s = PV::MC::sess_hndl_t->new;
is(PV::MC::start_session($none, 0, $s), 0, 'a session with an empty server list');
my $fd = -1;
is(PV::MC::get_descriptor($s, $fd), 0, 'get_descriptor');
cmp_ok($fd, '>=', 0, 'sets the descriptor variable');

my $err = PV::MC::errnum_t->new;
my $list = PV::MC::enumerate_rsp_t->new;
my $rc = PV::MC::enumerate_resources_bp($s, $list, $err, 'No.Such', '');
is($rc, 0, 'enumerate of an unknown class is answered');
cmp_ok($list->array_count, '>=', 1, 'with a record');
cmp_ok($err->errnum // 0, '>', 0, 'whose error object holds a number');
is($err->error_msg, "2610-301 The resource class name No.Such is not defined.\n", 'and the text');
is($err->arg_count, 1, 'with its one argument');
is(PV::MC::free_response($list), 0, 'freed');
my ($w) = warnings_of { is($err->errnum, undef, 'the error object is undef after the free') };
is_deeply($w, ['PV::MC::errnum_t::errnum() -- the records were freed'], 'with a warning');
is(PV::MC::end_session($s), 0, 'end_session');

my $local = PV::PV::contact_t->new;
$local->set_array_count(1);
$local->set_contact_type(0, 2);
my $t = PV::MC::sess_hndl_t->new;
is(PV::MC::start_session($local, 1, $t), 0, 'a session with one local contact');

my $class = 'PV.Fixture';
sub handle { [1, 1, 0x10, 0x20, 0x30, $_[0]] }
sub serials { [sort { $a <=> $b } map { $_->[5] } @{$_[0]}] }

# Reads every attribute of a pointer object into {name => [id, type, value]}.
sub attributes_of {
    my ($ptr, $count) = @_;
    my $a = PV::MC::attribute_t->new;
    $a->init($ptr, $count);
    return {map { $a->at_name($_) => [$a->at_id($_), $a->at_dtype($_), $a->at_value($_)] } 0 .. $count - 1};
}

# The first command for the class starts the manager.
is(PV::MC::enumerate_resources_bp($t, $list, $err, $class, ''), 0, 'enumerate all');
is_deeply([$list->array_count, $err->errnum, $err->error_msg], [1, 0, undef], 'one record without error');
is_deeply([$list->class_name(0), $list->rsrc_handle_count(0)], [$class, 2], 'its class and count');
is_deeply(serials($list->rsrc_handles(0)), [1, 2], 'the two resources');
is_deeply([sort { $a->[5] <=> $b->[5] } @{$list->rsrc_handles(0)}], [handle(1), handle(2)], 'their handles');
is(PV::MC::free_response($list), 0, 'freed');
is(PV::MC::enumerate_resources_bp($t, $list, $err, $class, 'Number > 1'), 0, 'enumerate by selection');
is_deeply(serials($list->rsrc_handles(0)), [2], 'chooses one');
is(PV::MC::free_response($list), 0, 'freed');

my %want = (
    Name   => [0, 8, 'r1'],
    Info   => [1, 11, [{type => 8, value => 'x'}, {type => 2, value => 5}]],
    Tags   => [2, 19, ['t1', 't2']],
    Number => [3, 2, 1],
    Size   => [4, 5, 2**32 + 1],
    Ratio  => [5, 7, 0.5],
    Blob   => [6, 9, {length => 2, image => "\xB0\x01"}],
    Serial => [7, 3, 1],
);
my $q = PV::MC::query_rsp_t->new;
is(PV::MC::query_p_select_bp($t, $q, $err, $class, '', [], 0), 0, 'query by selection, no names');
is($q->array_count, 2, 'one record per resource');
my ($first) = grep { $q->rsrc_hndl($_)->[5] == 1 } 0 .. 1;
is_deeply($q->rsrc_hndl($first), handle(1), 'the record of the first resource');
is($q->attr_count($first), 8, 'with every persistent attribute');
is_deeply(attributes_of($q->attrs($first), 8), \%want, 'each read through the accessors');
is(PV::MC::free_response($q), 0, 'freed');

is(PV::MC::query_p_handle_bp($t, $q, $err, handle(2), ['Size'], 1), 0, 'query by handle');
is_deeply([$q->array_count, $q->attr_count(0), $q->rsrc_hndl(0)], [1, 1, handle(2)], 'one record');
is_deeply(attributes_of($q->attrs(0), 1), {Size => [4, 5, 2**32 + 2]}, 'its 64-bit value');
is(PV::MC::free_response($q), 0, 'freed');

my $cq = PV::MC::class_query_rsp_t->new;
is(PV::MC::class_query_p_bp($t, $cq, $err, $class, ['Level', 'Note'], 2), 0, 'class_query_p_bp');
is_deeply([$cq->array_count, $cq->class_name, $cq->attr_count], [1, $class, 2], 'the class record');
is_deeply(attributes_of($cq->attrs, 2), {Level => [0, 2, 42], Note => [1, 8, '']}, 'its attributes');
is(PV::MC::free_response($cq), 0, 'freed');

# The definition queries. The node installs no catalog of the class, so
# hubd gives every display name and description as this text.
my $na = 'description is not available';

# The named accessors of record $i (nested ones as [method, index]).
sub fields_of {
    my ($o, $i, @m) = @_;
    return {map { ref $_ ? ("$_->[0]($_->[1])" => $o->${\$_->[0]}($i, $_->[1])) : ($_ => $o->$_($i)) } @m};
}

my $def = PV::MC::qdef_rsrc_class_rsp_t->new;
is(PV::MC::qdef_resource_class_bp($t, $def, $err, 0, $class), 0, 'qdef_resource_class_bp');
is_deeply([$def->array_count, $err->errnum], [1, 0], 'one record without error');
is_deeply(fields_of($def, 0, qw(properties class_name class_id display_name description locator class_pattr_count
                                class_dattr_count class_action_count pattr_count dattr_count action_count
                                error_count rsrc_mgr_count), [mgr_name => 0], [first_key => 0], [last_key => 0],
                    [mgr_name => 1]),
          {properties => 0x200e, class_name => $class, class_id => 1, display_name => $na, description => $na,
           locator => undef, class_pattr_count => 2, class_dattr_count => 1, class_action_count => 1,
           pattr_count => 8, dattr_count => 4, action_count => 1, error_count => 1, rsrc_mgr_count => 1,
           'mgr_name(0)' => 'FixtureRM', 'first_key(0)' => 0, 'last_key(0)' => 65535, 'mgr_name(1)' => undef},
          'every field of the class definition');
is(PV::MC::free_response($def), 0, 'freed');

my @attr_fields = (qw(properties program_name display_name group_name description attribute_id group_id data_type
                      variety_count), [first_variety => 0], [last_variety => 0]);
my %attr_common = (display_name => $na, group_name => $na, description => $na, group_id => 0, variety_count => 0,
                   'first_variety(0)' => undef, 'last_variety(0)' => undef);
my $pa = PV::MC::qdef_pattr_rsp_t->new;
is(PV::MC::qdef_p_attribute_bp($t, $pa, $err, 0, $class, 0, ['Tags', 'Info'], 2), 0, 'qdef_p_attribute_bp');
is($pa->array_count, 2, 'one record per name');
is_deeply([map { fields_of($pa, $_, @attr_fields, 'default_value') } 0, 1],
          [{%attr_common, properties => 40, program_name => 'Tags', attribute_id => 2, data_type => 19,
            default_value => ['t1', 't2']},
           {%attr_common, properties => 40, program_name => 'Info', attribute_id => 1, data_type => 11,
            default_value => [{type => 8, value => 'x'}, {type => 2, value => 5}]}],
          'every field of the persistent attribute definitions');
is(PV::MC::free_response($pa), 0, 'freed');
is(PV::MC::qdef_p_attribute_bp($t, $pa, $err, 0, $class, 1, [], 0), 0, 'qdef_p_attribute_bp of the class');
is_deeply([$pa->array_count, map { [$pa->program_name($_), $pa->default_value($_)] } 0, 1],
          [2, ['Level', 42], ['Note', '']], 'its two attributes with their defaults');
is(PV::MC::free_response($pa), 0, 'freed');

my $da = PV::MC::qdef_dattr_rsp_t->new;
is(PV::MC::qdef_d_attribute_bp($t, $da, $err, 0, $class, 0, [], 0), 0, 'qdef_d_attribute_bp');
is($da->array_count, 4, 'every dynamic attribute');
my %dyn = (%attr_common, properties => 32, expression_description => $na, PTX_name => undef);
my @dyn_fields = (@attr_fields, qw(variable_type init_value min_value max_value expression expression_description
                                   rearm_expression rearm_description PTX_name));
is_deeply([map { fields_of($da, $_, @dyn_fields) } 0 .. 3],
          [{%dyn, program_name => 'Status', attribute_id => 0, data_type => 2, variable_type => 2, init_value => 0,
            min_value => 0, max_value => 0, expression => 'Status != 0', rearm_expression => 'Status == 0',
            rearm_description => undef},
           {%dyn, program_name => 'Amount', attribute_id => 1, data_type => 4, variable_type => 1, init_value => 0,
            min_value => 0, max_value => 0, expression => 'Amount > 100', rearm_expression => 'Amount <= 100',
            rearm_description => undef},
           {%dyn, program_name => 'Pulse', attribute_id => 2, data_type => 1, variable_type => 3,
            init_value => 'pv_none', min_value => 'pv_none', max_value => 'pv_none', expression => undef,
            rearm_expression => undef, rearm_description => undef},
           {%dyn, program_name => 'Value', attribute_id => 3, data_type => 2, variable_type => 0, init_value => 0,
            min_value => 0, max_value => 100, expression => 'Value > 10', rearm_expression => 'Value < 5',
            rearm_description => $na}],
          'every field of the dynamic attribute definitions');
is(PV::MC::free_response($da), 0, 'freed');

# Structured data: of an attribute, of an action's input and output.
my $sd = PV::MC::qdef_sd_rsp_t->new;
for my $c ([1, 'Info', 1, ['x', 8], ['Count', 2]], [4, 'Reset', 0, ['Force', 8], ['Count', 2]],
           [5, 'Reset', 0, ['Name', 8], ['Count', 2]], [7, 'Census', 0, ['Resources', 3]]) {
    my ($use, $name, $id, @els) = @$c;
    is(PV::MC::qdef_sd_bp($t, $sd, $err, 0, $class, $use, [$name], 1), 0, "qdef_sd_bp $name, usage $use");
    my @m = map { ([element_name => $_], [display_name => $_], [description => $_], [element_data_type => $_],
                   [element_index => $_]) } 0 .. @els;
    my $n = @els;
    is_deeply(fields_of($sd, 0, qw(element_count id program_name sd_usage_t), @m),
              {element_count => $n, id => $id, program_name => $name, sd_usage_t => $use,
               map { my $i = $_; my $e = $els[$i] // [undef, undef];
                     ("element_name($i)" => $e->[0], "display_name($i)" => ($e->[0] ? $na : undef),
                      "description($i)" => ($e->[0] ? $na : undef), "element_data_type($i)" => $e->[1],
                      "element_index($i)" => ($e->[0] ? $i : undef)) } 0 .. $n},
              'every field, an element index past the count undef');
    is(PV::MC::free_response($sd), 0, 'freed');
}

my $acts = PV::MC::qdef_actions_rsp_t->new;
my $act = PV::MC::action_t->new;
for my $c ([0, 'Reset'], [1, 'Census']) {
    is(PV::MC::qdef_actions_bp($t, $acts, $err, 0, $class, $c->[0], [], 0), 0, "qdef_actions_bp $c->[1]");
    is_deeply([$acts->array_count, $acts->action_count(0), $acts->class_id(0)], [1, 1, 1], 'one action');
    $acts->actions(0, $act);
    is_deeply(fields_of($act, 0, qw(properties action_name display_name description confirm_prompt action_id
                                    variety_count timeout permissions), [first_variety => 0], [last_variety => 0]),
              {properties => 2, action_name => $c->[1], display_name => $na, description => $na,
               confirm_prompt => $na, action_id => 0, variety_count => 0, timeout => 60, permissions => 1,
               'first_variety(0)' => undef, 'last_variety(0)' => undef},
              'every field through its object');
    is($act->action_name(1), undef, 'an action index past the count is undef');
    is(PV::MC::free_response($acts), 0, 'freed');
}

# Define, set, actions and undefine on the test manager.
my $made = PV::MC::define_rsrc_rsp_t->new;
is(PV::MC::define_resource_bp($t, $made, $err, $class,
                              {a => {at_name => 'Name', at_dtype => 8, at_value => 'd1'},
                               b => {at_name => 'Number', at_dtype => 2, at_value => 9}}),
   0, 'define_resource_bp');
is_deeply([$made->array_count, $err->errnum, $made->class_name, $made->rsrc_hndl], [1, 0, $class, handle(3)],
          'the new resource');
is(PV::MC::free_response($made), 0, 'freed');

my $set = PV::MC::set_rsp_t->new;
is(PV::MC::set_handle_bp($t, $set, $err, handle(1), {n => {at_name => 'Name', at_dtype => 8, at_value => 'renamed'}}),
   0, 'set_handle_bp');
is_deeply([$set->array_count, $err->errnum, $set->rsrc_hndl(0), $set->attr_count(0)], [1, 0, handle(1), 0],
          'taken whole');
is(PV::MC::free_response($set), 0, 'freed');
is(PV::MC::set_handle_bp($t, $set, $err, handle(1), {s => {at_name => 'Serial', at_dtype => 3, at_value => 9}}),
   0, 'a set of a read-only attribute');
my $why = PV::MC::errnum_t->new;
$set->at_error(0, $why, 0);
is_deeply([$set->attr_count(0), $set->at_name(0, 0)], [1, 'Serial'], 'names the refused attribute');
cmp_ok($why->errnum, '>', 0, 'with its error number');
is(PV::MC::free_response($set), 0, 'freed');

my $did = PV::MC::action_rsp_t->new;
is(PV::MC::invoke_action_bp($t, $did, $err, handle(1), 'Reset', [{type => 8, value => 'yes'}, {type => 2, value => 7}]),
   0, 'invoke_action_bp');
is_deeply([$did->array_count, $err->errnum, $did->rsrc_hndl(0), $did->count(0)], [1, 0, handle(1), 1],
          'one answer');
is_deeply($did->data(0), [[{type => 8, value => 'renamed'}, {type => 2, value => 7}]],
          'the set name and the count it was given');
is(PV::MC::free_response($did), 0, 'freed');

# Dynamic values set on the manager's side before anything monitors them
# (Value, a Counter, is answered as its rate: left out).
is_deeply([map { fixture_ctl($_) } 'dyn 1 Status 3', 'dyn 1 Amount 250'], ['ok stored', 'ok stored'],
          'the manager takes two dynamic values');
is(PV::MC::query_d_handle_bp($t, $q, $err, handle(1), ['Status', 'Amount'], 2), 0, 'query_d_handle_bp');
is_deeply([$q->array_count, $err->errnum, $q->attr_count(0)], [1, 0, 2], 'one record with two values');
is_deeply(attributes_of($q->attrs(0), 2), {Status => [0, 2, 3], Amount => [1, 4, 250]}, 'those values');
is(PV::MC::free_response($q), 0, 'freed');
is(PV::MC::query_d_select_bp($t, $q, $err, $class, 'Number == 2', ['Amount'], 1), 0, 'query_d_select_bp');
is_deeply([$q->array_count, $q->rsrc_hndl(0)], [1, handle(2)], 'the chosen resource');
is_deeply(attributes_of($q->attrs(0), 1), {Amount => [1, 4, 0]}, 'untouched');
is(PV::MC::free_response($q), 0, 'freed');
is(PV::MC::class_query_d_bp($t, $cq, $err, $class, ['Load'], 1), 0, 'class_query_d_bp');
is_deeply([$cq->array_count, $err->errnum, $cq->class_name], [1, 0, $class], 'the class record');
is_deeply(attributes_of($cq->attrs, 1), {Load => [0, 2, 0]}, 'its dynamic attribute');
is(PV::MC::free_response($cq), 0, 'freed');

my $cdid = PV::MC::class_action_rsp_t->new;
is(PV::MC::invoke_class_action_bp($t, $cdid, $err, $class, 'Census', []), 0, 'invoke_class_action_bp');
is_deeply([$cdid->array_count, $err->errnum, $cdid->class_name(0), $cdid->count(0)], [1, 0, $class, 1],
          'one answer');
is_deeply($cdid->data(0), [[{type => 3, value => 3}]], 'counting the defined resource');
is(PV::MC::free_response($cdid), 0, 'freed');

my $gone = PV::MC::undefine_rsrc_rsp_t->new;
is(PV::MC::undefine_resource_bp($t, $gone, $err, handle(3)), 0, 'undefine_resource_bp');
is_deeply([$gone->array_count, $err->errnum, $gone->class_name, $gone->rsrc_hndl], [1, 0, $class, handle(3)],
          'the removed resource');
is(PV::MC::free_response($gone), 0, 'freed');
is(PV::MC::query_p_handle_bp($t, $q, $err, handle(3), ['Name'], 1), 0, 'a query of the removed resource');
cmp_ok($err->errnum, '>', 0, 'is answered with an error');
is(PV::MC::free_response($q), 0, 'freed');

# Set by selection; the class's own attributes of a subdivided class are
# this node's on a stand-alone daemon.
is(PV::MC::set_select_bp($t, $set, $err, $class, 'Number > 1',
                         {r => {at_name => 'Ratio', at_dtype => 7, at_value => 2.25}}), 0, 'set_select_bp');
is_deeply([$set->array_count, $err->errnum, $set->rsrc_hndl(0), $set->attr_count(0)], [1, 0, handle(2), 0],
          'one resource chosen and set');
is(PV::MC::free_response($set), 0, 'freed');
is(PV::MC::query_p_handle_bp($t, $q, $err, handle(2), ['Ratio'], 1), 0, 'queried back');
is_deeply(attributes_of($q->attrs(0), 1), {Ratio => [5, 7, 2.25]}, 'with the new value');
is(PV::MC::free_response($q), 0, 'freed');
my $cset = PV::MC::class_set_rsp_t->new;
is(PV::MC::class_set_bp($t, $cset, $err, $class, {l => {at_name => 'Level', at_dtype => 2, at_value => 5}}), 0,
   'class_set_bp');
is_deeply([$cset->array_count, $err->errnum, $cset->attr_count(0)], [1, 0, 0], 'set on this node');
is(PV::MC::free_response($cset), 0, 'freed');
$cq = PV::MC::class_query_rsp_t->new;
is(PV::MC::class_query_p_bp($t, $cq, $err, $class, ['Level'], 1), 0, 'class_query_p_bp');
is_deeply(attributes_of($cq->attrs, 1), {Level => [0, 2, 5]}, 'with the new value');
is(PV::MC::free_response($cq), 0, 'freed');

# Handles checked; control operations keep the library's default refusal.
my $hr = PV::MC::rsrc_hndl_rsp_t->new;
is(PV::MC::validate_rsrc_hndl_bp($t, $hr, $err, [handle(1), handle(9)]), 0, 'validate_rsrc_hndl_bp');
is_deeply([$hr->array_count, $hr->rsrc_hndl(0), $hr->rsrc_hndl(1), $err->errnum], [2, handle(1), handle(9), 0],
          'one record per handle, the first valid');
$hr->error($err, 1);
like($err->error_msg, qr/^2610-810 /, 'the second is not a resource');
is(PV::MC::free_response($hr), 0, 'freed');
for my $c (['online_bp', 1], ['offline_bp']) {
    my ($sub, @more) = @$c;
    no strict 'refs';
    is(&{"PV::MC::$sub"}($t, $hr, $err, handle(1), @more), 0, $sub);
    is_deeply([$hr->array_count, $hr->rsrc_hndl(0)], [1, handle(1)], 'one record');
    like($err->error_msg, qr/^2610-816 /, 'refused by the manager');
    is(PV::MC::free_response($hr), 0, 'freed');
}
my $names = PV::MC::class_name_rsp_t->new;
is(PV::MC::refresh_config_bp($t, $names, $err, $class), 0, 'refresh_config_bp');
is_deeply([$names->array_count, $err->errnum, $names->class_name(0)], [1, 0, $class], 'names the class');
is(PV::MC::free_response($names), 0, 'freed');

is(PV::MC::end_session($t), 0, 'ended');
done_testing;
