package com.zel.pavo.util;

/** A resource handle: the header word, then the four id words. */
public class PvRsrcHandle extends PvDataType {
    private final int[] data;

    public PvRsrcHandle(int header, int id1, int id2, int id3, int id4) {
        data = new int[] {header, id1, id2, id3, id4};
    }

    public int getType() { return 10; }

    public int[] getData() { return data; }

    public boolean equals(Object o) {
        return o instanceof PvRsrcHandle && java.util.Arrays.equals(((PvRsrcHandle) o).data, data);
    }

    public int hashCode() { return java.util.Arrays.hashCode(data); }

    public String toString() { return "PvRsrcHandle" + java.util.Arrays.toString(data); }
}
