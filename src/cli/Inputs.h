#pragma once

#include <QString>
#include <QStringList>

// The images a command line names: files as given, folders as the images in them.
struct Inputs {
    QStringList images;
    QStringList failures; // "FOLDER: why", for folders that gave no image
};

// A folder gives the images directly in it, sorted by name, or with `recursive` those of its
// subfolders too; a folder reached again through a link is not walked twice. Cutouts and
// label maps of an earlier run are not images to cut out.
Inputs expandInputs(const QStringList& arguments, bool recursive);
