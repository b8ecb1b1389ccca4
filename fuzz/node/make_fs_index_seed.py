#!/usr/bin/env python3
"""Writes the seed of fuzz_fs_index_file: a small deciphered index image of
the current format, with a data file, runs, blocks and a key."""
import os
import sqlite3
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "corpus", "fuzz_fs_index_file", "index_10006")
if os.path.exists(out):
    os.remove(out)
db = sqlite3.connect(out)
db.execute("PRAGMA page_size=1024")
for sql in [
    "CREATE TABLE IF NOT EXISTS tbl_file(fileindex INTEGER ,filename TEXT,filesize INTEGER,freesize INTEGER,modifytime INTEGER)",
    "CREATE TABLE IF NOT EXISTS tbl_inode(fileindex INTEGER ,inodeindex INTEGER,createtime INTEGER,pos INTEGER,datalen INTEGER)",
    "CREATE TABLE IF NOT EXISTS tbl_gcid(key INTEGER ,offset INTEGER,datalen INTEGER,lastchecktime INTEGER,fileindex INTEGER,inodeindex INTEGER,crc32 INTEGER,need_check INTEGER)",
    "CREATE TABLE IF NOT EXISTS tbl_key(key INTEGER PRIMARY KEY, gcid TEXT)",
    "CREATE TABLE IF NOT EXISTS tbl_check(checkstr TEXT,metakey TEXT,version INTEGER,product_id INTEGER)",
    "CREATE INDEX gcidindex ON tbl_gcid(key, offset)",
    "CREATE INDEX inodeindex ON tbl_inode(fileindex, inodeindex)",
    "INSERT INTO tbl_check VALUES('FS_INDEX_INFO','0123456789ABCDEF0123',10006,7)",
    "INSERT INTO tbl_key VALUES(1,'" + "AC" * 20 + "')",
    "INSERT INTO tbl_file VALUES(0,'/store/zeph_kernel_fv1-0',536870912,536346624,1700000000)",
    "INSERT INTO tbl_inode VALUES(0,2047,1700000000,0,1)",
    "INSERT INTO tbl_inode VALUES(0,2048,1700000000,262144,1)",
    "INSERT INTO tbl_gcid VALUES(1,0,262144,1700000000,0,2047,305419896,0)",
    "INSERT INTO tbl_gcid VALUES(1,262144,262144,1700000000,0,2048,2271560481,1)",
]:
    db.execute(sql)
db.commit()
db.close()
