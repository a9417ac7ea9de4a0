package com.zel.pavo.util;

/** One field of a structured byte string. */
public class PvSbsField {
    private final int length;
    private final int dataType;
    private final int serialNumber;
    private final byte[] data;

    public PvSbsField(int length, int dataType, int serialNumber, byte[] data) {
        this.length = length;
        this.dataType = dataType;
        this.serialNumber = serialNumber;
        this.data = data;
    }

    public int getLength() { return length; }

    public int getDataType() { return dataType; }

    public int getSerialNumber() { return serialNumber; }

    public byte[] getData() { return data; }

    public boolean equals(Object o) {
        if (!(o instanceof PvSbsField)) return false;
        PvSbsField f = (PvSbsField) o;
        return f.length == length && f.dataType == dataType && f.serialNumber == serialNumber
            && java.util.Arrays.equals(f.data, data);
    }

    public int hashCode() { return java.util.Arrays.hashCode(data) + 31 * serialNumber; }

    public String toString() {
        return "PvSbsField(" + length + "," + dataType + "," + serialNumber + ","
            + java.util.Arrays.toString(data) + ")";
    }
}
