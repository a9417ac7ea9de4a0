# PV::MC against the scripted fake daemon (run by fakehub_run): a session
# to one local contact, enumerations, queries by selection and by handle,
# the records through their accessors, actions with their structured data
# results, and what is left after freeing.
use strict;
use warnings;
use Test::More;
use PvTest;
use PV::PV;
use PV::MC;

my $contacts = PV::PV::contact_t->new;
$contacts->set_array_count(1);
$contacts->set_contact_type(0, 2);    # PV_CONTACT_LOCAL
my $s = PV::MC::sess_hndl_t->new;
is(PV::MC::start_session($contacts, 0, $s), 0, 'start_session with one local contact');

my $fd = -1;
is(PV::MC::get_descriptor($s, $fd), 0, 'get_descriptor');
cmp_ok($fd, '>=', 0, 'the descriptor variable is set');
is(PV::MC::free_descriptor($s, $fd), 0, 'free_descriptor');

my $err = PV::MC::errnum_t->new;
my $list = PV::MC::enumerate_rsp_t->new;
is(PV::MC::enumerate_resources_bp($s, $list, $err, 'PV.Fixture', ''), 0, 'enumerate all');
is($list->array_count, 1, 'one enumerate record');
is_deeply([$err->errnum, $err->error_msg, $err->arg_count], [0, undef, 0], 'its error part is clear');
is($list->class_name(0), 'PV.Fixture', 'class_name');
is($list->rsrc_handle_count(0), 2, 'rsrc_handle_count');
is_deeply($list->rsrc_handles(0), [[2, 1, 18, 0, 0, 0], [3, 1, 19, 0, 0, 0]], 'rsrc_handles');
is($list->rsrc_handle_count(1), undef, 'an index past the count is undef');
my ($w) = warnings_of { is(PV::MC::query_rsp_t::attr_count($list, 0), undef, 'read as another class') };
is_deeply($w, ['PV::MC::query_rsp_t::attr_count() -- self is not a blessed SV reference'],
          'a response of another class is refused');
is(PV::MC::free_response($list), 0, 'free_response');
($w) = warnings_of {
    is($list->class_name(0), undef, 'records read after free_response are undef');
    is($err->errnum, undef, 'and so is the error object');
};
is(scalar(@$w), 2, 'each with a warning');
is(PV::MC::free_response($list), 12, 'a second free_response is refused');

is(PV::MC::enumerate_resources_bp($s, $list, $err, 'No.Such', ''), 0, 'enumerate an unknown class');
is($err->errnum, 1, 'the error object has the number');
is($err->arg_count, 1, 'and the argument');
is_deeply([$err->ffdc_id, $err->error_msg], [undef, undef], 'no failure id or text came with it');
$list->error($err, 0);
is($err->errnum, 1, 'error() addresses the same record');
is(PV::MC::free_response($list), 0, 'freed');

my $q = PV::MC::query_rsp_t->new;
is(PV::MC::query_p_select_bp($s, $q, $err, 'PV.Fixture', '', [], 0), 0, 'query by selection, no names');
is($q->array_count, 2, 'one record per resource');
is_deeply([$q->rsrc_hndl(0), $q->rsrc_hndl(1)], [[2, 1, 18, 0, 0, 0], [3, 1, 19, 0, 0, 0]], 'handles');
is_deeply([$q->attr_count(0), $q->attr_count(1)], [1, 1], 'attr_count');
my $attrs = PV::MC::attribute_t->new;
$attrs->init($q->attrs(1), 1);
is_deeply([$attrs->at_name(0), $attrs->at_id(0), $attrs->at_dtype(0), $attrs->at_value(0)],
          ['Count', 3, 2, -1], 'the attribute of record 1');
is($attrs->at_name(1), undef, 'an attribute index past the count is undef');
($w) = warnings_of { is($attrs->init($q->attrs(1), 2), undef, 'init with more than the record holds') };
is(scalar(@$w), 1, 'is refused with a warning');
is(PV::MC::free_response($q), 0, 'freed');
($w) = warnings_of { is($attrs->at_name(0), undef, 'the attribute object is undef after the free') };
like($w->[0] // '', qr/^PV::MC::attribute_t::at_name\(\) -- the records were freed/, 'with a warning');

is(PV::MC::query_p_handle_bp($s, $q, $err, [2, 1, 18, 0, 0, 0], ['Count'], 1), 0, 'query by handle');
is($q->array_count, 1, 'count 1');
$attrs->init($q->attrs(0), 1);
is($attrs->at_value(0), 7, 'its value');
is(PV::MC::free_response($q), 0, 'freed');

my $def = PV::MC::qdef_rsrc_class_rsp_t->new;
is(PV::MC::qdef_resource_class_bp($s, $def, $err, 0, 'PV.Fixture'), 0, 'qdef_resource_class_bp');
is_deeply([map { $def->$_(0) } qw(properties class_name class_id display_name description locator)],
          [6, 'PV.Fixture', 9, 'Fixture', 'A test class', undef], 'the class definition');
is_deeply([map { $def->$_(0) } qw(class_pattr_count class_dattr_count pattr_count dattr_count action_count
                                  class_action_count error_count rsrc_mgr_count)],
          [1, 2, 3, 4, 5, 6, 7, 1], 'its counts in their fields');
is_deeply([$def->mgr_name(0, 0), $def->first_key(0, 0), $def->last_key(0, 0), $def->mgr_name(0, 1)],
          ['FixtureRM', 1, 9, undef], 'its manager');
is(PV::MC::free_response($def), 0, 'freed');

my $made = PV::MC::define_rsrc_rsp_t->new;
my $attrs_in = {ignored => {at_name => 'Name', at_dtype => 8, at_value => 'xylophone'}};
is(PV::MC::define_resource_bp($s, $made, $err, 'PV.Fixture', $attrs_in), 0, 'define_resource_bp');
is_deeply([$made->array_count, $made->class_name, $made->rsrc_hndl], [1, 'PV.Fixture', [4, 1, 20, 0, 0, 0]],
          'the new resource');
is(PV::MC::free_response($made), 0, 'freed');

my $set = PV::MC::set_rsp_t->new;
is(PV::MC::set_handle_bp($s, $set, $err, [2, 1, 18, 0, 0, 0], {a => {at_name => 'Name', at_dtype => 2, at_value => 1}}),
   0, 'set_handle_bp');
is_deeply([$set->array_count, $set->rsrc_hndl(0), $set->attr_count(0), $set->at_name(0, 0), $set->at_name(0, 1)],
          [1, [2, 1, 18, 0, 0, 0], 1, 'Name', undef], 'the refused attribute');
my $why = PV::MC::errnum_t->new;
$set->at_error(0, $why, 0);
is_deeply([$why->errnum, $why->error_msg], [3, 'bad value'], 'at_error points at its error part');
$set->at_error(0, $why, 1);
is($why->errnum, undef, 'an attribute index past the count points at nothing');
is(PV::MC::free_response($set), 0, 'freed');

my $acts = PV::MC::qdef_actions_rsp_t->new;
is(PV::MC::qdef_actions_bp($s, $acts, $err, 0, 'PV.Fixture', 0, [], 0), 0, 'qdef_actions_bp');
is_deeply([$acts->array_count, $acts->action_count(0), $acts->class_id(0)], [1, 1, 9], 'one record, one action');
my $act = PV::MC::action_t->new;
$acts->actions(0, $act);
is_deeply([map { $act->$_(0) } qw(properties action_name display_name description confirm_prompt action_id
                                  variety_count timeout permissions)],
          [2, 'Go', 'Go now', undef, undef, 5, 1, 30, 4], 'the action through its object');
is_deeply([$act->first_variety(0, 0), $act->last_variety(0, 0), $act->first_variety(0, 1), $act->action_name(1)],
          [1, 3, undef, undef], 'its varieties; indexes past the counts are undef');
isa_ok($act->variety_list(0), 'mc_variety_tPtr');
is(PV::MC::free_response($acts), 0, 'freed');
($w) = warnings_of { is($act->action_name(0), undef, 'the action object is undef after the free') };
is(scalar(@$w), 1, 'with a warning');

# A response object of another class than the command's records.
is(PV::MC::enumerate_resources_bp($s, $q, $err, 'PV.Fixture', ''), 0, 'enumerate into a query_rsp_t object');
($w) = warnings_of { is($q->attr_count(0), undef, 'its accessors do not read the records') };
is_deeply($w, ['PV::MC::query_rsp_t::attr_count() -- the response holds enumerate_rsp_t records'], 'and say why');
($w) = warnings_of { is(PV::MC::enumerate_rsp_t::class_name($q, 0), undef, 'another class cannot read it either') };
is_deeply($w, ['PV::MC::enumerate_rsp_t::class_name() -- self is not a blessed SV reference'], 'as self');
is(PV::MC::free_response($q), 0, 'it is freed all the same');

my $cq = PV::MC::class_query_rsp_t->new;
is(PV::MC::class_query_d_bp($s, $cq, $err, 'PV.Fixture', ['Count'], 1), 0, 'class_query_d_bp');
is_deeply([$cq->array_count, $cq->class_name, $cq->attr_count], [1, 'PV.Fixture', 1], 'the class record');
$attrs->init($cq->attrs, 1);
is_deeply([$attrs->at_name(0), $attrs->at_value(0)], ['Count', 11], 'its attribute');
is(PV::MC::free_response($cq), 0, 'freed');

my $names = PV::MC::class_name_rsp_t->new;
is(PV::MC::refresh_config_bp($s, $names, $err, 'PV.Fixture'), 0, 'refresh_config_bp');
is_deeply([$names->array_count, $names->class_name(0)], [1, 'PV.Fixture'], 'names the class');
is(PV::MC::free_response($names), 0, 'freed');

my $gone = PV::MC::undefine_rsrc_rsp_t->new;
is(PV::MC::undefine_resource_bp($s, $gone, $err, [4, 1, 20, 0, 0, 0]), 0, 'undefine_resource_bp');
is_deeply([$gone->array_count, $gone->class_name, $gone->rsrc_hndl, $err->errnum],
          [1, 'PV.Fixture', [4, 1, 20, 0, 0, 0], 0], 'the removed resource');
is(PV::MC::free_response($gone), 0, 'freed');

my $did = PV::MC::action_rsp_t->new;
is(PV::MC::invoke_action_bp($s, $did, $err, [2, 1, 18, 0, 0, 0], 'Go', [{type => 2, value => 1}]), 0,
   'invoke_action_bp');
is_deeply([$did->array_count, $err->errnum], [1, 0], 'one answer without error');
is_deeply($did->data(0), [[{type => 2, value => 7}, {type => 8, value => 'ok'}], [{type => 3, value => 3}]],
          'its two structured data results');
is($did->data(1), undef, 'an index past the count is undef');
is(PV::MC::free_response($did), 0, 'freed');
($w) = warnings_of { is($did->data(0), undef, 'the results are undef after the free') };
is(scalar(@$w), 1, 'with a warning');

my $cdid = PV::MC::class_action_rsp_t->new;
is(PV::MC::invoke_class_action_bp($s, $cdid, $err, 'PV.Fixture', 'Reset', [{type => 8, value => 'now'}]), 0,
   'invoke_class_action_bp');
is($cdid->array_count, 1, 'one answer');
is_deeply($cdid->data(0), [[{type => 2, value => 7}, {type => 8, value => 'ok'}], [{type => 3, value => 3}]],
          'with both results');
($w) = warnings_of { is(PV::MC::action_rsp_t::data($cdid, 0), undef, 'read as a resource action') };
is(scalar(@$w), 1, 'is refused with a warning');
is(PV::MC::free_response($cdid), 0, 'freed');
($w) = warnings_of { is(PV::MC::invoke_action_bp($s, $did, $err, [2, 1, 18, 0, 0, 0], 'Go', 'x'), undef,
                        'an input that is not structured data') };
cmp_ok(scalar(@$w), '>=', 1, 'is refused before anything is sent');

is(PV::MC::end_session($s), 0, 'end_session');
done_testing;
