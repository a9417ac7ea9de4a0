package PV::SR;
# The registry for Perl scripts: one sub per registry call, each handing
# back the registry's return code (names in PV::SRrc).
use strict;
use warnings;
use Carp;

our $VERSION = '0.01';
our $AUTOLOAD;

# The open modes and blocking flags as constants: PV::SR::SR_READ() and so on.
sub AUTOLOAD {
    my $name = $AUTOLOAD;
    $name =~ s/.*:://;
    croak "&PV::SR::constant not defined" if $name eq 'constant';
    local $! = 0;
    my $value = constant($name, 0);
    croak "$name is not a PV::SR constant" if $! != 0;
    no strict 'refs';
    *$AUTOLOAD = sub { $value };
    goto &$AUTOLOAD;
}

require XSLoader;
XSLoader::load('PV::SR', $VERSION);

1;
__END__

=head1 NAME

PV::SR - the registry for Perl scripts

=head1 SYNOPSIS

    use PV::SR;

    my $tree = PV::SR::tree_handle_t->new;
    PV::SR::open_tree($tree, 0, 0) == 0 or die;
    PV::SR::mount_local_tree($tree, '/App', '/var/pv/XK/registry/app', 1);
    my $table = PV::SR::table_handle_t->new;
    PV::SR::open_table($tree, '/App/settings', PV::SR::SR_READ(), $table);
    my ($rc, $field) = PV::SR::get_field_by_key($table, {type => 8, value => 'colour'},
                                                'Value', {type => 8});
    print "$field->{value}\n" if $rc == 0;
    PV::SR::close_table($table);
    PV::SR::close_tree($tree);

=head1 DESCRIPTION

PV::SR gives Perl scripts the registry's procedural interface: one sub per
C<sr_> call, each returning the registry's return code, 0 for success (the
names of the other codes are in L<PV::SRrc>). Handles, listings, metadata
and lock ids are objects of the classes below; a sub that opens or creates
something stores the new handle in the object it is given.

A sub called with the wrong number of arguments dies ("Usage:
PV::SR::NAME(...)"). An object argument that is not an object of its class
makes the sub warn ("PV::SR::sr_NAME() -- ARG is not a blessed SV
reference") and return undef without calling the registry, and so does an
argument that does not convert.

=head2 Arguments

Names and paths (C<directory_name>, C<table_name>, C<column_name>, ...) are
strings; a tree's paths begin at a mount point (C<mount_local_tree>).
Flags, modes and counts are integers: C<create>, C<force>, C<recursive> and
C<overwrite> are true or false; C<mode> is C<SR_READ>, C<SR_WRITE> and
C<SR_METADATA> combined; C<storage> an C<sr_storage_t> number. Column names
(C<column_names>, C<columns> of C<add_row>) are references to arrays of
strings, with C<array_count> their number.

A single field or row key (C<row_key>, C<new_field>, C<new_value>, the
C<result> of C<get_field_by_key>) is a data element
C<< {type => TYPE, value => VALUE} >>, TYPE a C<pv_data_type_t> number
(2 Int32, 3 UInt32, 4 Int64, 5 UInt64, 6 Float32, 7 Float64, 8 a string,
9 binary, 10 a resource handle, 11 structured data, 13 to 22 arrays) and
VALUE in that type's Perl form. A set of fields (C<values>, and the
C<result> template of C<get_fields_by_key>) is a value structure
C<[[VALUE, ...], [TYPE, ...]]>; with an empty value array it asks for fields
of those types. Column definitions (C<columns>, C<new_columns>) are a
reference to an array of hashes with the keys C<name> (required), C<type>,
C<qualifier>, C<properties>, C<default> and, for structured data columns,
C<< sd_defn => [[FIELD_NAME, ...], [FIELD_TYPE, ...]] >>.

A selection (C<selection_string>, C<selection_criteria>) is an expression
over the columns, such as C<< 'Size > 10' >>; an empty string selects every
row. A selection may hold no substitution marker (C<$> and a type letter):
such a selection gives 558 without a registry call.

=head1 CONSTANTS

C<SR_READ> (1), C<SR_WRITE> (2) and C<SR_METADATA> (4), the table open
modes; C<SR_BLOCKING> (1) and C<SR_NONBLOCKING> (0), the lock flags;
C<SR_ACLS_PLACEHOLDER> (0). Each is a sub of its own, such as
C<PV::SR::SR_READ()>; an unknown name dies.

=over 4

=item constant(name, arg)

The constant's value, with C<$!> 0; 0 with C<$!> set to EINVAL for an
unknown name. C<arg> is not used.

=item putenv(value)

Puts C<value>, of the form C<NAME=VALUE>, into the process's environment
(which the registry reads, unlike Perl's C<%ENV> of a running process);
0 on success.

=back

=head1 FUNCTIONS

=head2 Trees and directories

=over 4

=item open_tree(TreeHandle, number_of_retries, timeout)

Opens a tree into the C<PV::SR::tree_handle_t> C<TreeHandle>.
C<number_of_retries> and C<timeout> bound the wait for a busy registry.

=item close_tree(TreeHandle)

Closes the tree; the object's handle becomes 0.

=item mount_local_tree(tree_handle, directory_name, fs_directory_name, create)

Mounts the local registry folder C<fs_directory_name> at C<directory_name>,
creating it when C<create> is true.

=item mount_global_tree(tree_handle, directory_name, server_list)

=item mount_directory(TreeHandle, directory_name, server_list)

Mount a cluster registry; the registry answers 1 (not implemented).

=item unmount_directory(TreeHandle, directory_name)

=item change_current_directory(TreeHandle, directory_name)

=item get_current_directory(TreeHandle, directory_name)

Sets the variable C<directory_name> to the tree's current directory.

=item create_directory(TreeHandle, directory_name, storage, force)

=item delete_directory(TreeHandle, directory_name, recursive)

=item get_directory_list(TreeHandle, directory_name, recursive, entryMetaData)

Lists the directory into the C<PV::SR::entry_metadata_t> C<entryMetaData>.

=item free_directory_list(entryMetaData)

Releases the listing.

=item is_in_directory(TreeHandle, directory_name, entry_name, entry_type, entry_storage)

Sets the variables C<entry_type> and C<entry_storage> to the entry's
C<sr_entry_t> type and C<sr_storage_t> storage, both 0 when it is absent.

=item move_entry(TreeHandle, source_entry_name, target_entry_name, overwrite)

=item copy_entry(TreeHandle, source_entry_name, target_entry_name, overwrite)

=item dump_tree(TreeHandle)

Prints the tree to standard output.

=back

=head2 Tables and columns

=over 4

=item create_table(tree_handle, table_name, columns, result_table_handle)

Creates a table with the column definitions and opens it into the
C<PV::SR::table_handle_t> C<result_table_handle>.

=item delete_table(tree_handle, table_name)

=item open_table(tree_handle, table_name, mode, result_table_handle)

=item close_table(table_handle)

Closes the table; the object's handle becomes 0.

=item copy_table(TableHandle, target_table_name, overwrite)

=item move_table(TableHandle, target_table_name, overwrite)

=item add_columns(table_handle, new_columns)

=item delete_columns(table_handle, column_names, array_count)

=item change_column_name(table_handle, column_name, new_name)

=item change_default_value(table_handle, column_name, new_value)

=item get_table_metadata(table_handle, all_metadata, metadata)

Reads the table's metadata into the C<PV::SR::table_metadata_t>
C<metadata>, with the column definitions when C<all_metadata> is true.

=item free_table_metadata(metadata)

Releases the metadata.

=item dump_table(TableHandle)

Prints the table to standard output.

=back

=head2 Rows and fields

=over 4

=item add_row(table_handle, columns, values)

Adds a row whose named columns hold the values; the others take their
defaults.

=item delete_rows(table_handle, selection_criteria)

Deletes the selected rows (every row for an empty selection).

=item select(table_handle, column_names, array_count, result_table_handle, selection_string)

Opens a table of the selected rows and the named columns (every column for
an empty list) into C<result_table_handle>.

=item join(first_table_handle, first_prefix, first_column_names, first_column_count, second_table_handle, second_prefix, second_column_names, second_column_count, foreign_key, new_table_handle, selection_string)

The registry answers 1 (not implemented).

=item get_field_by_key(table_handle, row_key, column_name, result)

=item get_field_by_index(table_handle, row_index, column_name, result)

The field of the row whose key is C<row_key> (or of row C<row_index>, from
0): returns the code and, when it is 0, the field as a data element of the
type of C<result>.

=item get_fields_by_key(table_handle, row_key, column_names, result)

=item get_fields_by_index(table_handle, row_index, column_names, result)

The fields of one row: returns the code and, when it is 0, a value
structure C<[[VALUE, ...], [TYPE, ...], COUNT]> of the types of the template
C<result>.

=item set_field_by_key(table_handle, row_key, column_name, new_field)

=item set_field_by_index(table_handle, row_index, column_name, new_field)

=item set_fields_by_key(table_handle, row_key, column_names, values)

=item set_fields_by_index(table_handle, row_index, column_names, values)

=back

=head2 Locks

The registry answers 1 (not implemented) to each.

=over 4

=item who_has_lock(tree_handle, table_name, result)

=item lock_tables(blocking_flag, timeout, lock_id, ...)

C<lock_id> is a C<PV::SR::resource_id_t>; the further arguments are the
tables to lock.

=item unlock_tables(lock_id)

=item server_acknowledge()

=back

=head1 CLASSES

Each class has C<new(CLASS)>, which makes an empty object.

=head2 PV::SR::tree_handle_t

=over 4

=item new(CLASS)

=item print(self)

Prints the object's address and its tree handle to standard output.

=back

=head2 PV::SR::table_handle_t

=over 4

=item new(CLASS)

=item print(self)

=back

=head2 PV::SR::entry_metadata_t

A directory listing, filled by C<get_directory_list>; entries are numbered
from 0.

=over 4

=item new(CLASS)

=item get_array_count(self)

The number of entries.

=item getName(self, index)

=item getType(self, index)

=item getStorage(self, index)

The entry's name, C<sr_entry_t> type and C<sr_storage_t> storage.

=back

=head2 PV::SR::table_metadata_t

A table's metadata, filled by C<get_table_metadata>. The methods that take
a C<column_name> look the column up by its exact name and give 0 (undef for
texts) when there is none; the default value getters read the column's
default as the getter's type, whatever the column's type.

=over 4

=item new(CLASS)

=item getName(self)

=item getNumRows(self)

=item getNumColumns(self)

=item getTblChgCtr(self)

The low 32 bits of the table's change counter.

=item getProperties(self)

=item getColumnDefs(self)

The column definitions, in the form C<create_table> takes; undef without
them.

=item getColumnList(self, size)

The column names, each followed by a blank. C<size> is not used.

=item getColumnQualifier(self, column_name)

=item getColumnType(self, column_name, column_type)

Returns 0 and sets the variable C<column_type> to the column's type; 1 when
there is no such column.

=item getColumnProperties(self, column_name)

=item getIntDefVal(self, column_name)

=item getUIntDefVal(self, column_name)

=item getLongDefVal(self, column_name)

=item getULongDefVal(self, column_name)

The 64-bit defaults as decimal text.

=item getFloatDefVal(self, column_name)

=item getDoubleDefVal(self, column_name)

=item getBinLen(self, column_name)

=item getBinaryDefVal(self, column_name)

=item getStringDefVal(self, column_name)

=item getRsrcHdlDefVal(self, column_name, handle)

Returns 0 and sets the variable C<handle> to the default handle as text
(five words in hexadecimal, within double quotes); 1 when there is no such
column.

=back

=head2 PV::SR::resource_id_t

=over 4

=item new(CLASS)

=item Entry(self, ...)

With C<self> alone, returns 0 and a reference to the id's four words; with
a reference to an array of four numbers, sets the id from them and returns
0.

=back

=head1 EXAMPLE

Keeps a small table of settings in a local tree, and reads one back.

    use strict;
    use warnings;
    use File::Path qw(make_path);
    use PV::SR;

    my $folder = shift // '/var/pv/XK/registry/example';
    make_path($folder);
    my $tree = PV::SR::tree_handle_t->new;
    PV::SR::open_tree($tree, 0, 0) == 0 or die "open_tree failed\n";
    my $rc = PV::SR::mount_local_tree($tree, '/Example', $folder, 1);
    die "mount_local_tree: $rc\n" if $rc != 0;

    # A key column (qualifier 3) and a value column, both strings (type 8).
    my $table = PV::SR::table_handle_t->new;
    $rc = PV::SR::create_table($tree, '/Example/settings',
                               [{name => 'Key',   type => 8, qualifier => 3, default => ''},
                                {name => 'Value', type => 8, qualifier => 1, default => ''}],
                               $table);
    die "create_table: $rc\n" if $rc != 0;
    for (['colour', 'blue'], ['size', 'large']) {
        $rc = PV::SR::add_row($table, ['Key', 'Value'], [$_, [8, 8]]);
        die "add_row: $rc\n" if $rc != 0;
    }
    my $field;
    ($rc, $field) = PV::SR::get_field_by_key($table, {type => 8, value => 'size'}, 'Value',
                                             {type => 8});
    die "get_field_by_key: $rc\n" if $rc != 0;
    print "size is $field->{value}\n";

    my $md = PV::SR::table_metadata_t->new;
    PV::SR::get_table_metadata($table, 1, $md) == 0 or die "get_table_metadata failed\n";
    print $md->getNumRows, " rows, columns ", $md->getColumnList(0), "\n";
    PV::SR::free_table_metadata($md);
    PV::SR::close_table($table);
    PV::SR::close_tree($tree);

=head1 SEE ALSO

L<PV::SRrc> for the names of the return codes, L<PV::MC> for hubd.

=cut
