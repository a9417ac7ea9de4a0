package PV::MC;
# Sessions with hubd and its commands for Perl scripts: each command sub
# fills a response object and an error object, whose classes read the
# records; the library's error numbers are constants (PV::MC::MC_ENOMEM()).
use strict;
use warnings;
use Carp;

our $VERSION = '0.01';
our $AUTOLOAD;

sub AUTOLOAD {
    my $name = $AUTOLOAD;
    $name =~ s/.*:://;
    croak "&PV::MC::constant not defined" if $name eq 'constant';
    local $! = 0;
    my $value = constant($name, 0);
    croak "$name is not a PV::MC constant" if $! != 0;
    no strict 'refs';
    *$AUTOLOAD = sub { $value };
    goto &$AUTOLOAD;
}

require XSLoader;
XSLoader::load('PV::MC', $VERSION);

1;
__END__

=head1 NAME

PV::MC - sessions with hubd and its commands for Perl scripts

=head1 SYNOPSIS

    use PV::PV;
    use PV::MC;

    my $servers = PV::PV::contact_t->new;    # empty: the local hubd
    my $session = PV::MC::sess_hndl_t->new;
    PV::MC::start_session($servers, 0, $session) == 0 or die "no session";

    my $list  = PV::MC::enumerate_rsp_t->new;
    my $error = PV::MC::errnum_t->new;
    my $rc = PV::MC::enumerate_resources_bp($session, $list, $error, 'ZEL.Host', '');
    print scalar @{$list->rsrc_handles(0)}, " resources\n" if $rc == 0 && !$error->errnum;
    PV::MC::free_response($list);
    PV::MC::end_session($session);

=head1 DESCRIPTION

PV::MC gives Perl scripts the client library F<libpv_mc>: sessions with
hubd, the session's descriptor for a script's own C<select>, and the
blocking pointer-array form (C<_bp>) of the commands. Every command sub
takes a session object, a response object and an error object first,
blocks until hubd has answered, fills the response object with the answer's
records and the error object with the error part of the first record, and
returns the library's return code: 0, or one of the error numbers below.
The records are read through the methods of the response object's class.

The library's errors are never turned into Perl errors. A sub dies only
when called with the wrong number of arguments ("Usage: PV::MC::NAME(...)").
An object argument of the wrong class makes the sub warn
("PV::MC::mc_NAME() -- ARG is not a blessed SV reference") and return undef
without calling the library; so does an argument that does not convert.

=head2 Objects

Every object is made by its class's C<new> and holds a small native record:
the session handle (C<PV::MC::sess_hndl_t>), the records a command stored
(the response classes), or a pointer into those records (C<PV::MC::errnum_t>,
C<PV::MC::attribute_t>, C<PV::MC::action_t>). A response object holds one
answer at a time: give it to C<free_response> before the next command fills
it. After C<free_response>, reading the response object or any object that
points into its records warns and gives undef. Objects cannot be shared
between threads.

=head2 Values

Values cross in the Perl form of the shared conversion (PV::CU, PV::PV):
integers and floating numbers as numbers, texts as strings, a resource
handle as a reference to an array of six numbers (two 16-bit words, then
four 32-bit words), a binary value as C<< {length => N, image => BYTES} >>,
structured data as a reference to an array of C<< {type => T, value => V} >>
hashes, and arrays as references to arrays of their elements. An attribute
list (the C<attributes> argument) is a reference to a hash whose values are
references to hashes C<< {at_name => NAME, at_dtype => TYPE, at_value => VALUE} >>;
the outer keys are not read, so a script may key it by attribute name.
TYPE is a C<pv_data_type_t> number: 2 Int32, 3 UInt32, 4 Int64, 5 UInt64,
6 Float32, 7 Float64, 8 a string, 9 binary, 10 a resource handle,
11 structured data, 13 to 22 the arrays of those.

=head1 CONSTANTS

Each constant is a sub of its own, such as C<PV::MC::MC_ENOMEM()>:
C<MC_VERSION> (1), C<MC_CMD_GRP_LIMIT> and C<MC_CMD_GRPS_LIMIT> (65535),
and the library's error numbers C<MC_ELIB> (1), C<MC_ESESSREFUSED> (2),
C<MC_ESESSINTRPT> (3), C<MC_ESESSENDED> (4), C<MC_EINVALIDSESS> (5),
C<MC_ENODSCRP> (6), C<MC_EINVALIDDSCRP> (7), C<MC_EINVALIDCMD> (8),
C<MC_ENOCMDS> (9), C<MC_ESENTENDED> (10), C<MC_ESENTINTRPT> (11),
C<MC_EINVALIDDATA> (12), C<MC_ECMDGRPSLIMIT> (13), C<MC_ECMDGRPLIMIT> (14),
C<MC_EINVALIDEID> (15), C<MC_EINVALIDOPT> (16), C<MC_EBUSY> (17),
C<MC_ENOMEM> (18), C<MC_EAGAIN> (19), C<MC_EINVALIDCB> (20),
C<MC_EINVALIDRSPPTR> (21), C<MC_EINVALIDCNTPTR> (22),
C<MC_EINVALIDRSRCCNT> (23), C<MC_ECMDTOOLARGE> (24), C<MC_ELIBNOMEM> (25),
C<MC_EORDERGROUP> (26), C<MC_ETARGETMISMATCH> (27),
C<MC_EINVALIDDATATYPE> (28), C<MC_EINVALIDVALUEPTR> (29),
C<MC_EINVALIDSBSLEN> (30), C<MC_EINVALIDSDTYPE> (31),
C<MC_EINVALIDCONTACT> (32), C<MC_ENOTSUPPORTED> (33), C<MC_EDEADLOCK> (34),
C<MC_EINVALIDNAME> (35), C<MC_ELIBSECURITY> (37), C<MC_ESUBSECURITY> (38),
C<MC_EAUTHENTICATE> (39), C<MC_EAUTHORIZATION> (40) and
C<MC_EMUTUALAUTHENT> (41). An unknown name dies.

=over 4

=item constant(name, arg)

The value of the constant C<name> as a number, with C<$!> 0; for an unknown
name 0, with C<$!> set to EINVAL. C<arg> is not used.

=back

=head1 FUNCTIONS

=head2 Sessions

=over 4

=item start_session(server_list, options, sessHandle)

Opens a session with hubd. C<server_list> is a C<PV::PV::contact_t>: empty,
or one entry of contact type 2, for the local hubd; C<options> is an
C<mc_session_opts_t> number (0: the defaults). The new session is stored in
the C<PV::MC::sess_hndl_t> object C<sessHandle>.

=item end_session(sessHandle)

Ends the session.

=item get_descriptor(sessHandle, descriptor)

Sets the variable C<descriptor> to the session's descriptor, which becomes
readable when an answer arrives.

=item free_descriptor(session_hndl, descriptor)

Gives the descriptor back.

=item free_response(response)

Frees the records that a command stored in the response object. A response
object that holds no records, or whose records were freed already, gives 12
(C<MC_EINVALIDDATA>) without a library call.

=back

=head2 Commands

Every command sub takes (sessHandle, response, error, ...): the session
object, a response object of the class named below, and a
C<PV::MC::errnum_t>. C<rsrc_class_name> and C<action_name> are strings;
C<select_str> is a selection expression, and an empty string selects every
resource; C<attr_names> and C<action_names> are references to arrays of
names, an empty array naming all of them, and C<attr_count> and
C<action_count> the number of names; C<rsrc_hndl> is a resource handle,
C<rsrc_hndls> a reference to an array of handles; C<attributes> an attribute
list and C<sd> structured data (see L</Values>). The C<_p_> subs address
persistent attributes, the C<_d_> subs dynamic ones. Subs answered by one
record say so; the others store one record per answer.

=over 4

=item enumerate_resources_bp(sessHandle, response, error, rsrc_class_name, select_str)

The handles of the class's resources that the selection chooses, into a
C<PV::MC::enumerate_rsp_t>.

=item query_p_select_bp(sessHandle, response, error, rsrc_class_name, select_str, attr_names, attr_count)

=item query_d_select_bp(sessHandle, response, error, rsrc_class_name, select_str, attr_names, attr_count)

The persistent (dynamic) attributes of the selected resources, one
C<PV::MC::query_rsp_t> record per resource.

=item query_p_handle_bp(sessHandle, response, error, rsrc_hndl, attr_names, attr_count)

=item query_d_handle_bp(sessHandle, response, error, rsrc_hndl, attr_names, attr_count)

The persistent (dynamic) attributes of one resource: one
C<PV::MC::query_rsp_t> record.

=item class_query_p_bp(sessHandle, response, error, rsrc_class_name, attr_names, attr_count)

=item class_query_d_bp(sessHandle, response, error, rsrc_class_name, attr_names, attr_count)

The persistent (dynamic) class attributes: one C<PV::MC::class_query_rsp_t>
record.

=item qdef_resource_class_bp(sessHandle, response, error, options, rsrc_class_name)

The class's definition into a C<PV::MC::qdef_rsrc_class_rsp_t>; C<options>
is an C<mc_qdef_opts_t> number (0: the defaults).

=item qdef_p_attribute_bp(sessHandle, response, error, options, rsrc_class_name, qry_class_attrs, attr_names, attr_count)

=item qdef_d_attribute_bp(sessHandle, response, error, options, rsrc_class_name, qry_class_attrs, attr_names, attr_count)

The definitions of persistent (dynamic) attributes, into a
C<PV::MC::qdef_pattr_rsp_t> (C<PV::MC::qdef_dattr_rsp_t>); a true
C<qry_class_attrs> asks for the class attributes instead of the resource
attributes.

=item qdef_sd_bp(sessHandle, response, error, options, rsrc_class_name, sd_use, attr_names, attr_count)

The definitions of structured data of the use C<sd_use> (an
C<mc_sd_usage_t> number), into a C<PV::MC::qdef_sd_rsp_t>.

=item qdef_actions_bp(sessHandle, response, error, options, rsrc_class_name, qry_class_actions, action_names, action_count)

The definitions of actions (class actions when C<qry_class_actions> is
true), into a C<PV::MC::qdef_actions_rsp_t>.

=item validate_rsrc_hndl_bp(sessHandle, response, error, rsrc_hndls)

Whether each handle still names a resource, one C<PV::MC::rsrc_hndl_rsp_t>
record per handle.

=item define_resource_bp(sessHandle, response, error, rsrc_class_name, attributes)

Defines a resource with the attribute list: one
C<PV::MC::define_rsrc_rsp_t> record with the new resource's handle.

=item undefine_resource_bp(sessHandle, response, error, rsrc_hndl)

Undefines the resource: one C<PV::MC::undefine_rsrc_rsp_t> record.

=item online_bp(sessHandle, response, error, rsrc_hndl, target_node_number)

Brings the resource online on the node C<target_node_number>: one
C<PV::MC::rsrc_hndl_rsp_t> record.

=item offline_bp(sessHandle, response, error, rsrc_hndl)

Takes the resource offline: one C<PV::MC::rsrc_hndl_rsp_t> record.

=item refresh_config_bp(sessHandle, response, error, rsrc_class_name)

Asks the class's managers to refresh their configuration, into a
C<PV::MC::class_name_rsp_t>.

=item set_select_bp(sessHandle, response, error, rsrc_class_name, select_str, attributes)

Sets the attributes of the selected resources, one C<PV::MC::set_rsp_t>
record per resource.

=item set_handle_bp(sessHandle, response, error, rsrc_hndl, attributes)

Sets the attributes of one resource: one C<PV::MC::set_rsp_t> record.

=item class_set_bp(sessHandle, response, error, rsrc_class_name, attributes)

Sets class attributes: one C<PV::MC::class_set_rsp_t> record.

=item invoke_action_bp(sessHandle, response, error, rsrc_hndl, action_name, sd)

Runs the resource's action with the structured data C<sd>, into a
C<PV::MC::action_rsp_t>.

=item invoke_class_action_bp(sessHandle, response, error, rsrc_class_name, action_name, sd)

Runs a class action, into a C<PV::MC::class_action_rsp_t>.

=back

=head1 CLASSES

Each class has C<new(CLASS)>, which makes an empty object. Accessors with an
C<index> read record C<index> of the response (from 0); one past the last
record, or a response without records, gives undef. Strings are undef for a
null text.

=head2 PV::MC::sess_hndl_t

=over 4

=item new(CLASS)

=item print(self)

Prints the object's address and its session handle to standard output.

=back

=head2 PV::MC::errnum_t

The error part of a record, set by a command sub (the first record), or by
the C<error> and C<at_error> methods of the response classes.

=over 4

=item new(CLASS)

=item errnum(self)

The error number; 0 for success, undef when the object points at no record.

=item ffdc_id(self)

The failure identifier, or undef.

=item error_msg(self)

The error message, or undef.

=item arg_count(self)

The number of the message's arguments.

=back

=head2 PV::MC::attribute_t

Reads an attribute list that a record points at (C<attrs> of the query
classes).

=over 4

=item new(CLASS)

=item init(self, attr_ptr, attr_cnt)

Points the object at the list C<attr_ptr> (an C<mc_attribute_tPtr> object,
as C<attrs> gives it) of C<attr_cnt> attributes; dies when C<attr_ptr> is no
such object.

=item at_name(self, index)

=item at_id(self, index)

=item at_dtype(self, index)

The attribute's name, id and data type.

=item at_value(self, index)

The attribute's value in its Perl form; undef for a null pointer value.

=back

=head2 PV::MC::action_t

Reads the action definitions of a C<PV::MC::qdef_actions_rsp_t> record (set
by its C<actions> method). Every method takes (self, index), index being the
action's position, unless shown otherwise.

=over 4

=item new(CLASS)

=item properties(self, index)

=item action_name(self, index)

=item display_name(self, index)

=item description(self, index)

=item confirm_prompt(self, index)

=item action_id(self, index)

=item variety_list(self, index)

The action's variety list as an C<mc_variety_tPtr> object.

=item first_variety(self, index, variety_index)

=item last_variety(self, index, variety_index)

The bounds of variety range C<variety_index>.

=item variety_count(self, index)

=item timeout(self, index)

=item permissions(self, index)

=back

=head2 Response classes

Every response class has C<new(CLASS)> and C<array_count(self)>, the number
of records stored. All but C<PV::MC::class_query_rsp_t>,
C<PV::MC::define_rsrc_rsp_t> and C<PV::MC::undefine_rsrc_rsp_t> have
C<error(self, error, index)>, which points the C<PV::MC::errnum_t> C<error>
at the error part of record C<index>. A response object's methods read only
records of the command that belongs to its class: another class's records
give undef with a warning.

=head2 PV::MC::enumerate_rsp_t

=over 4

=item new(CLASS)

=item array_count(self)

=item error(self, error, index)

=item class_name(self, index)

=item rsrc_handle_count(self, index)

=item rsrc_handles(self, index)

A reference to an array of the record's resource handles.

=back

=head2 PV::MC::query_rsp_t

=over 4

=item new(CLASS)

=item array_count(self)

=item error(self, error, index)

=item rsrc_hndl(self, index)

The resource's handle.

=item attrs(self, index)

The record's attributes as an C<mc_attribute_tPtr> object, for
C<PV::MC::attribute_t::init>.

=item attr_count(self, index)

=back

=head2 PV::MC::class_query_rsp_t

One record; no index.

=over 4

=item new(CLASS)

=item array_count(self)

=item class_name(self)

=item attrs(self)

=item attr_count(self)

=back

=head2 PV::MC::qdef_rsrc_class_rsp_t

=over 4

=item new(CLASS)

=item array_count(self)

=item error(self, error, index)

=item properties(self, index)

=item class_name(self, index)

=item class_id(self, index)

=item display_name(self, index)

=item description(self, index)

=item locator(self, index)

=item class_pattr_count(self, index)

=item class_dattr_count(self, index)

=item class_action_count(self, index)

=item pattr_count(self, index)

=item dattr_count(self, index)

=item action_count(self, index)

=item error_count(self, index)

=item rsrc_mgr_count(self, index)

=item mgr_name(self, rsp_index, mgr_index)

=item first_key(self, rsp_index, mgr_index)

=item last_key(self, rsp_index, mgr_index)

The name and key range of manager C<mgr_index> of record C<rsp_index>.

=back

=head2 PV::MC::qdef_pattr_rsp_t

=over 4

=item new(CLASS)

=item array_count(self)

=item error(self, error, index)

=item properties(self, index)

=item program_name(self, index)

=item display_name(self, index)

=item group_name(self, index)

=item description(self, index)

=item attribute_id(self, index)

=item group_id(self, index)

=item data_type(self, index)

=item variety_list(self, index)

=item first_variety(self, index, variety_index)

=item last_variety(self, index, variety_index)

=item variety_count(self, index)

=item default_value(self, index)

The default value in its Perl form.

=back

=head2 PV::MC::qdef_dattr_rsp_t

Those of C<PV::MC::qdef_pattr_rsp_t> but C<default_value>, then the dynamic
attribute's own fields:

=over 4

=item new(CLASS)

=item array_count(self)

=item error(self, error, index)

=item properties(self, index)

=item program_name(self, index)

=item display_name(self, index)

=item group_name(self, index)

=item description(self, index)

=item attribute_id(self, index)

=item group_id(self, index)

=item data_type(self, index)

=item variety_list(self, index)

=item first_variety(self, index, variety_index)

=item last_variety(self, index, variety_index)

=item variety_count(self, index)

=item variable_type(self, index)

=item init_value(self, index)

=item min_value(self, index)

=item max_value(self, index)

=item expression(self, index)

=item expression_description(self, index)

=item rearm_expression(self, index)

=item rearm_description(self, index)

=item PTX_name(self, index)

=back

=head2 PV::MC::qdef_sd_rsp_t

=over 4

=item new(CLASS)

=item array_count(self)

=item error(self, error, index)

=item element_count(self, index)

=item id(self, index)

=item program_name(self, index)

=item sd_usage_t(self, index)

The structured data's use.

=item element_name(self, rsp_index, el_index)

=item display_name(self, rsp_index, el_index)

=item description(self, rsp_index, el_index)

=item element_data_type(self, rsp_index, el_index)

=item element_index(self, rsp_index, el_index)

Element C<el_index> of record C<rsp_index>.

=back

=head2 PV::MC::qdef_actions_rsp_t

=over 4

=item new(CLASS)

=item array_count(self)

=item error(self, error, index)

=item actions(self, index, action)

Points the C<PV::MC::action_t> C<action> at the record's action
definitions.

=item action_count(self, index)

=item class_id(self, index)

=back

=head2 PV::MC::define_rsrc_rsp_t

One record; no index.

=over 4

=item new(CLASS)

=item array_count(self)

=item class_name(self)

=item rsrc_hndl(self)

The new resource's handle.

=back

=head2 PV::MC::undefine_rsrc_rsp_t

One record; no index.

=over 4

=item new(CLASS)

=item array_count(self)

=item class_name(self)

=item rsrc_hndl(self)

=back

=head2 PV::MC::rsrc_hndl_rsp_t

=over 4

=item new(CLASS)

=item array_count(self)

=item error(self, error, index)

=item rsrc_hndl(self, index)

=back

=head2 PV::MC::class_name_rsp_t

=over 4

=item new(CLASS)

=item array_count(self)

=item error(self, error, index)

=item class_name(self, index)

=back

=head2 PV::MC::set_rsp_t

=over 4

=item new(CLASS)

=item array_count(self)

=item error(self, error, index)

=item rsrc_hndl(self, index)

=item attr_count(self, index)

The number of attributes that could not be set.

=item at_name(self, index, attr_index)

=item at_error(self, index, error, attr_index)

The name of failed attribute C<attr_index>, and its error into the
C<PV::MC::errnum_t> C<error>.

=back

=head2 PV::MC::class_set_rsp_t

One record: the index is taken and not used.

=over 4

=item new(CLASS)

=item array_count(self)

=item error(self, error, index)

=item class_name(self, index)

=item attr_count(self, index)

=item at_name(self, index, attr_index)

=item at_error(self, index, error, attr_index)

=back

=head2 PV::MC::action_rsp_t

=over 4

=item new(CLASS)

=item array_count(self)

=item error(self, error, index)

=item rsrc_hndl(self, index)

=item count(self, index)

=item data(self, index)

A reference to an array of the action's answers, each structured data.

=back

=head2 PV::MC::class_action_rsp_t

=over 4

=item new(CLASS)

=item array_count(self)

=item error(self, error, index)

=item class_name(self, index)

=item count(self, index)

=item data(self, index)

=back

=head1 EXAMPLES

=head2 Example: list a class's resources

Prints each resource of the class named on the command line with its Name.

    use strict;
    use warnings;
    use PV::PV;
    use PV::MC;

    my $class = shift // 'ZEL.Host';
    my $session = PV::MC::sess_hndl_t->new;
    PV::MC::start_session(PV::PV::contact_t->new, 0, $session) == 0
        or die "no session with hubd\n";
    my $list  = PV::MC::enumerate_rsp_t->new;
    my $error = PV::MC::errnum_t->new;
    my $rc = PV::MC::enumerate_resources_bp($session, $list, $error, $class, '');
    die "enumerate: $rc\n" if $rc != 0;
    die $error->error_msg if $error->errnum;
    my @handles = @{$list->rsrc_handles(0)};
    PV::MC::free_response($list);
    print scalar(@handles), " resources of $class\n";

    my $query = PV::MC::query_rsp_t->new;
    my $attr  = PV::MC::attribute_t->new;
    for my $handle (@handles) {
        next if PV::MC::query_p_handle_bp($session, $query, $error, $handle, ['Name'], 1) != 0
            || $error->errnum;
        $attr->init($query->attrs(0), $query->attr_count(0));
        printf "%s %s\n", join(' ', map { sprintf '0x%x', $_ } @$handle), $attr->at_value(0);
        PV::MC::free_response($query);
    }
    PV::MC::end_session($session);

=head2 Example: define a resource

Defines a resource of the class named first on the command line, with
attributes given as NAME=VALUE, and prints its handle. Each value is sent
with the data type that the class defines for its attribute (asked of
hubd): a number as a number, a 64-bit number as decimal text, an array from
its comma-separated elements. For example
C<perl define.pl ZEL.Sensor Name=uptime Command=/usr/bin/uptime RefreshInterval=60 UserName=root>
defines a sensor whose C<String> is the output of C<uptime>.

C<ZEL.Sensor> requires C<Name>, C<Command> and C<RefreshInterval>. To run,
a sensor also needs a C<UserName> that names a user of the node (one the
node's password database holds): its command runs as that user, with that
user's rights, so the user must be able to run it. Without a C<UserName> it
runs as C<guest>; on a node that has no such user, or once its user is
removed, every run ends with C<ExitValue> 253 and leaves C<String> as it
was (empty at first).

    use strict;
    use warnings;
    use PV::PV;
    use PV::MC;

    my ($class, @pairs) = @ARGV;
    die "usage: define.pl CLASS NAME=VALUE...\n" unless $class && @pairs;
    my $session = PV::MC::sess_hndl_t->new;
    PV::MC::start_session(PV::PV::contact_t->new, 0, $session) == 0
        or die "no session with hubd\n";
    my $error = PV::MC::errnum_t->new;

    # The data type of each persistent attribute of the class.
    my $defs = PV::MC::qdef_pattr_rsp_t->new;
    my $rc = PV::MC::qdef_p_attribute_bp($session, $defs, $error, 0, $class, 0, [], 0);
    die "qdef: $rc\n" if $rc != 0;
    die $error->error_msg if $error->errnum;
    my %type = map { ($defs->program_name($_) => $defs->data_type($_)) }
        0 .. $defs->array_count - 1;
    PV::MC::free_response($defs);

    # The Perl form of a value of that type (see Values): 2 Int32 and
    # 3 UInt32 integers, 6 and 7 floating numbers, 4 and 5 (64-bit) decimal
    # text, 8 a string, 13 to 19 arrays of those.
    sub typed {
        my ($type, $text) = @_;
        return [map { typed($type - 11, $_) } split /,/, $text] if $type >= 13 && $type <= 19;
        return int($text) if $type == 2 || $type == 3;
        return 0 + $text if $type == 6 || $type == 7;
        return $text if $type >= 4 && $type <= 8;
        die "a value of type $type cannot be given as text\n";
    }

    my %attributes;
    for (@pairs) {
        my ($name, $text) = split /=/, $_, 2;
        my $type = $type{$name} // die "$class has no attribute $name\n";
        $attributes{$name} = {at_name => $name, at_dtype => $type, at_value => typed($type, $text)};
    }
    my $answer = PV::MC::define_rsrc_rsp_t->new;
    $rc = PV::MC::define_resource_bp($session, $answer, $error, $class, \%attributes);
    die "define: $rc\n" if $rc != 0;
    die $error->error_msg if $error->errnum;
    print "defined ", join(' ', map { sprintf '0x%x', $_ } @{$answer->rsrc_hndl}), "\n";
    PV::MC::free_response($answer);
    PV::MC::end_session($session);

=head2 Example: watch a sensor

Watches a number with a sensor and answers it with a command: defines the
sensor C<level> (C<ZEL.Sensor>), whose command reads the file named first
on the command line (a line such as C<Int32=8>) every 10 seconds; the event
response C<note> (C<ZEL.EventResponse>) with one action, which appends the
sensor's value to the file named second; the condition C<high>
(C<ZEL.Condition>), true when the sensor's C<Int32> passes 5; and the
association of the two (C<ZEL.Association>), active at once. For example
C<perl watch.pl /tmp/level /tmp/level.log>. The names are fixed: a second
run is refused until they are undefined.

    use strict;
    use warnings;
    use PV::PV;
    use PV::MC;

    my ($file, $log) = @ARGV;
    die "usage: watch.pl FILE LOG\n" unless $file && $log;
    my $session = PV::MC::sess_hndl_t->new;
    PV::MC::start_session(PV::PV::contact_t->new, 0, $session) == 0
        or die "no session with hubd\n";

    # Defines a resource of class with (name, type, value) triples; its
    # handle.
    sub define {
        my ($class, @triples) = @_;
        my %attributes;
        while (my ($name, $type, $value) = splice @triples, 0, 3) {
            $attributes{$name} = {at_name => $name, at_dtype => $type, at_value => $value};
        }
        my $answer = PV::MC::define_rsrc_rsp_t->new;
        my $error  = PV::MC::errnum_t->new;
        my $rc = PV::MC::define_resource_bp($session, $answer, $error, $class, \%attributes);
        die "define $class: $rc\n" if $rc != 0;
        die "define $class: ", $error->error_msg if $error->errnum;
        my $handle = $answer->rsrc_hndl;
        PV::MC::free_response($answer);
        return $handle;
    }

    define('ZEL.Sensor',
           Name            => 8, 'level',
           Command         => 8, "cat $file",
           UserName        => 8, 'root',
           RefreshInterval => 3, 10);
    # One action: its name, no time windows (it runs at any time), the
    # command, for events (1), no check of the exit status, no output kept.
    my @action = ([8, 'note'], [14, []], [14, []], [14, []],
                  [8, "echo \$ERRM_VALUE >> $log"], [3, 1], [3, 0], [2, 0], [3, 0]);
    my $response = define('ZEL.EventResponse',
                          Name    => 8,  'note',
                          Actions => 22, [[map { {type => $_->[0], value => $_->[1]} } @action]]);
    my $condition = define('ZEL.Condition',
                           Name            => 8, 'high',
                           ResourceClass   => 8, 'ZEL.Sensor',
                           EventExpression => 8, 'Int32 > 5',
                           SelectionString => 8, 'Name == "level"');
    define('ZEL.Association',
           ConditionHandle     => 10, $condition,
           EventResponseHandle => 10, $response,
           ActiveFlag          => 3,  1);
    print "watching $file\n";
    PV::MC::end_session($session);

=head1 SEE ALSO

L<PV::PV> for server lists, L<PV::CU> for resource handles and cluster
information, L<PV::SR> for the registry.

=cut
