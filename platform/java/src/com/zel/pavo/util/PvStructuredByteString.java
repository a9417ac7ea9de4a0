package com.zel.pavo.util;

/** A structured byte string: fields of length, data type, serial number and bytes. */
public class PvStructuredByteString extends PvDataType {
    private final PvSbsField[] fields;

    public PvStructuredByteString(PvSbsField[] fields) { this.fields = fields; }

    public int getType() { return 12; }

    public int getArrayLength() { return fields.length; }

    /** The bytes of every field's data together. */
    public int getTotalFieldLength() {
        int total = 0;
        for (PvSbsField f : fields) total += f.getData().length;
        return total;
    }

    public int getFieldLength(int i) { return fields[i].getLength(); }

    public int getFieldDataType(int i) { return fields[i].getDataType(); }

    public int getFieldSerialNumber(int i) { return fields[i].getSerialNumber(); }

    public byte[] getData(int i) { return fields[i].getData(); }

    public boolean equals(Object o) {
        return o instanceof PvStructuredByteString
            && java.util.Arrays.equals(((PvStructuredByteString) o).fields, fields);
    }

    public int hashCode() { return java.util.Arrays.hashCode(fields); }

    public String toString() { return "PvStructuredByteString" + java.util.Arrays.toString(fields); }
}
